// Seek previews and season markers: the handlers of media.previews and media.markers, the
// catalogue's view of the preview sheet store, and the recap cue reader over the engine.
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <unordered_set>

#include "app/internal.h"
#include "app/jobs.h"
#include "catalog/markers.h"
#include "catalog/previews.h"
#include "catalog/sqlstore/store.h"
#include "federation/service.h"
#include "library/library.h"
#include "transcoding/ffmpeg/ffmpeg.h"
#include "transcoding/previews.h"

namespace quillmere::app {

namespace {

// The HDR kinds whose previews are tone-mapped to SDR.
bool ToneMapped(std::string_view hdr) { return hdr == "hdr10" || hdr == "hlg" || hdr == "dolby_vision"; }

// The catalogue's preview source: the store's layouts and sheet paths. A sheet of a file
// received through a link that is not on disk yet is fetched from the server that holds
// the file, once, when it is asked for.
class StoreLayouts final : public catalog::PreviewSource {
 public:
  // The federation is held weakly, so this source does not keep it alive, and an empty pointer is
  // accepted: sheets are then looked up on disk only.
  StoreLayouts(std::shared_ptr<transcoding::PreviewStore> store, std::weak_ptr<federation::Service> fed)
      : store_(std::move(store)), fed_(std::move(fed)) {}
  std::optional<catalog::PreviewLayout> Layout(const id::ID& file, int64_t size, int64_t mtime) const override {
    std::optional<transcoding::PreviewLayout> l = store_->Layout(file, size, mtime);
    if (!l) return std::nullopt;
    return catalog::PreviewLayout{.interval_ms = l->interval_ms,
                                  .tile_width = l->tile_width,
                                  .tile_height = l->tile_height,
                                  .columns = l->columns,
                                  .rows = l->rows,
                                  .frames = l->frames,
                                  .sheets = l->sheets};
  }
  std::pair<std::string, bool> SheetPath(const id::ID& file, int64_t size, int64_t mtime,
                                         int64_t n) const override {
    std::pair<std::string, bool> found = store_->SheetPath(file, size, mtime, n);
    // Two cases end here: the store knows no such sheet (second is false), where a fetch is not
    // tried, and the sheet is already on disk. Only a known sheet whose file is absent goes on to
    // the fetch.
    if (!found.second || ::access(found.first.c_str(), F_OK) == 0) return found;
    // The locked pointer keeps the service alive until the fetch is over, even if its other owners
    // let go meanwhile.
    if (std::shared_ptr<federation::Service> fed = fed_.lock()) {
      // The interface hands over no context, so the fetch runs on a fresh one and does not end
      // with the caller's request. The time limit is what bounds it, and the caller waits here for
      // as long as the fetch takes.
      auto [ctx, cancel] = WithTimeout(Context(), kSheetFetchLimit);
      (void)fed->FetchPreviewSheet(ctx, file, size, mtime, n);
      cancel();
    }
    // The path is returned whether the fetch worked or not, so the caller must be ready for a file
    // that is still absent.
    return found;
  }

 private:
  static constexpr Duration kSheetFetchLimit = std::chrono::seconds(20);
  std::shared_ptr<transcoding::PreviewStore> store_;
  std::weak_ptr<federation::Service> fed_;
};

// The preview store as the federation reaches it: layouts, kept layouts of received files,
// and where their sheets go.
class FederationPreviews final : public federation::Previews {
 public:
  explicit FederationPreviews(std::shared_ptr<transcoding::PreviewStore> store) : store_(std::move(store)) {}
  std::optional<catalog::PreviewLayout> Layout(const id::ID& file, int64_t size, int64_t mtime) const override {
    // Borrows the field conversion of StoreLayouts. The empty federation pointer does no harm, as
    // Layout never uses it.
    return StoreLayouts(store_, {}).Layout(file, size, mtime);
  }
  Status Put(const id::ID& file, int64_t size, int64_t mtime, const catalog::PreviewLayout& l) override {
    // The reverse of the conversion in StoreLayouts::Layout: a field added to the layout has to be
    // added in both, or it is lost on the way in or out.
    return store_->PutLayout(file, size, mtime,
                             transcoding::PreviewLayout{.interval_ms = l.interval_ms,
                                                        .tile_width = l.tile_width,
                                                        .tile_height = l.tile_height,
                                                        .columns = l.columns,
                                                        .rows = l.rows,
                                                        .frames = l.frames,
                                                        .sheets = l.sheets});
  }
  std::string SheetFile(const id::ID& file, int64_t size, int64_t mtime, int64_t n) const override {
    return store_->SheetFile(file, size, mtime, n);
  }

 private:
  std::shared_ptr<transcoding::PreviewStore> store_;
};

}  // namespace

std::shared_ptr<const catalog::PreviewSource> PreviewLayouts(std::shared_ptr<transcoding::PreviewStore> store,
                                                             std::weak_ptr<federation::Service> fed) {
  return std::make_shared<StoreLayouts>(std::move(store), std::move(fed));
}

std::shared_ptr<federation::Previews> FederationPreviewsOf(std::shared_ptr<transcoding::PreviewStore> store) {
  return std::make_shared<FederationPreviews>(std::move(store));
}

catalog::CueReader RecapCues(ffmpeg::Engine engine) {
  // The engine moves into the function, which can therefore outlive this call.
  return [engine = std::move(engine)](const Context& ctx, const std::string& root, const std::string& rel, int stream,
                                      Duration limit) -> Result<std::vector<catalog::Cue>> {
    std::vector<transcoding::Cue> read = TRY(engine.SubtitleCues(ctx, root, rel, stream, limit));
    std::vector<catalog::Cue> out;
    out.reserve(read.size());
    // The texts are moved out, which is fine because the engine's list is not read again.
    for (transcoding::Cue& c : read) out.push_back({.start_ms = c.start_ms, .end_ms = c.end_ms, .text = std::move(c.text)});
    return out;
  };
}

std::vector<jobs::HandlerSpec> PreviewsHandlers(const HandlerInputs& in) {
  // With one of the three missing, no handler is registered for the job type at all.
  if (!in.library || !in.catalog || !in.previews) return {};
  auto library = in.library;
  auto catalog = in.catalog;
  auto store = in.previews;
  jobs::Handler previews = [library, catalog, store](const Context& ctx, const jobs::Lease& lease,
                                                     const jobs::Progress& progress) -> Result<std::string> {
    // 1 and 2. The payload, its source and library; an offline source waits for its scan.
    id::ID source_id = TRY(PayloadID(lease, "source_id", "src"));
    Result<std::pair<library::Library, library::Source>> found = library->LibraryOf(ctx, source_id);
    if (!found) {
      // Only a source that no longer exists is marked permanent; any other lookup error is passed
      // on without that mark.
      if (library::IsCode(found.error(), "not_found")) return Fail(jobs::Permanent("source_gone", found.error()));
      return Fail(found.error());
    }
    const library::Source& src = found->second;
    if (src.state != storage::kStateOnline) {
      return Fail(
          jobs::Permanent("source_offline", Error::New("the source is offline: previews follow the next scan")));
    }
    // 3 and 4. The candidates, one at a time, while the library still wants previews.
    std::vector<catalog::PreviewFile> files = TRY(catalog->PreviewFiles(ctx, src.id));
    int64_t made = 0, failed = 0, skipped = 0;
    // Builds the job's answer from the counts at the moment it is called; no_room and skipped
    // appear only when they apply. With 3 made, 1 failed and 2 skipped it gives
    // {"made":3,"failed":1,"skipped":2}.
    auto result = [&](bool no_room) {
      nlohmann::ordered_json r{{"made", made}, {"failed", failed}};
      if (no_room) r["no_room"] = true;
      if (skipped > 0) r["skipped"] = skipped;
      return r.dump();
    };
    for (size_t i = 0; i < files.size(); ++i) {
      const catalog::PreviewFile& f = files[i];
      if (ctx.Done()) return Fail(ctx.Err());
      // The library is read again before each file, so switching previews off takes effect between
      // two files. The job then ends as a success with the counts so far and does not reach the
      // purge.
      Result<std::pair<library::Library, library::Source>> now = library->LibraryOf(ctx, src.id);
      if (!now || !now->first.previews_enabled) return result(false);
      // Dolby Vision profile 5 has no base layer that plays as HDR10 or SDR. Such files are
      // counted apart, not as failures.
      if (f.dv_profile == 5) {
        ++skipped;
        continue;
      }
      transcoding::PreviewSource ps{.file_id = f.file_id,
                                    .size = f.size,
                                    .mtime = f.mtime,
                                    .root = src.root,
                                    .rel_path = f.rel_path,
                                    .video_index = f.video_index,
                                    .width = f.width,
                                    .height = f.height,
                                    .duration_ms = f.duration_ms,
                                    .tone_map = ToneMapped(f.hdr)};
      // Files that are already settled are passed over without a count or a progress call, so a
      // run over a finished library answers zero made and zero failed.
      if (store->Settled(ps)) continue;
      Status s = store->Generate(ctx, ps);
      // Lack of room would meet the next files too, so the loop stops here. It is an answer with
      // no_room and not a job failure, and the file at hand is in neither count.
      if (!s && Is(s.error(), transcoding::kErrNoPreviewRoom)) return result(true);
      // Checked again after the generation, so that one broken off by the end of the context is
      // not counted as a failed file.
      if (ctx.Done()) return Fail(ctx.Err());
      // Any other failure costs only this file, and the loop goes on.
      ++(s ? made : failed);
      // Progress follows the position in the list, not the number made: after the third of eight
      // files it is 3/8, or 0.375, even if the first two were passed over.
      if (progress) progress(static_cast<double>(i + 1) / static_cast<double>(files.size()));
    }
    // 5. The sheets of files that are gone or changed.
    std::vector<catalog::PreviewFile> keys = TRY(catalog->PreviewKeys(ctx));
    std::unordered_set<std::string> keep;
    keep.reserve(keys.size());
    // The key joins the id with the size and the modification time, so a file rewritten in place
    // gets a new key and its old sheets are no longer kept.
    for (const catalog::PreviewFile& k : keys) keep.insert(transcoding::PreviewKey(k.file_id, k.size, k.mtime));
    // A failed purge fails the whole job, although the sheets made above are already in the store.
    TRY(store->Purge(keep));
    // 6.
    return result(false);
  };
  return {{.type = "media.previews", .handler = previews, .timeout = hours(24), .local_only = true}};
}

std::vector<jobs::HandlerSpec> MarkersHandlers(const HandlerInputs& in) {
  if (!in.previews || !in.catalog || !in.library) return {};
  auto catalog = in.catalog;
  auto changed = in.catalog_changed;
  const ffmpeg::Engine engine(in.ffmpeg_path);
  // The function carries its own copy of the engine, as the cue reader below does, since both are
  // used long after this function has returned.
  catalog::Fingerprinter fingerprint = [engine](const Context& ctx, const std::string& root, const std::string& rel,
                                                int stream, Duration from, Duration length) {
    return engine.AudioFingerprint(ctx, root, rel, stream, from, length);
  };
  catalog::CueReader cues = RecapCues(engine);
  logging::Logger log = in.log.With(logging::String("component", "markers"));
  jobs::Handler markers = [catalog, changed, fingerprint, cues, log](
                              const Context& ctx, const jobs::Lease& lease,
                              const jobs::Progress& progress) -> Result<std::string> {
    id::ID lib = TRY(PayloadID(lease, "library_id", "lib"));
    int64_t n = TRY(catalog::MarkLibrary(ctx, *catalog, fingerprint, cues, log, progress, lib));
    // The callback is optional, and it is told only when markers were written: with n at 0 the job
    // still succeeds, answers {"markers":0} and announces nothing.
    if (n > 0 && changed) changed(lib);
    return nlohmann::ordered_json{{"markers", n}}.dump();
  };
  return {{.type = "media.markers", .handler = markers, .timeout = hours(12), .local_only = true}};
}

}  // namespace quillmere::app
