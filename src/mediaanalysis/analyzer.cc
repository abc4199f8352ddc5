/*
 * Takes waiting files from the store in batches, probes each under the opened source root and
 * saves the outcome, updating the counters as it goes. Engine errors end the pass with nothing
 * saved for the file in hand, while other probe errors are saved as that file's unreadable reason.
 */
#include "mediaanalysis/analyzer.h"

#include <nlohmann/json.hpp>
#include <set>

#include "base/format.h"
#include "storage/root.h"

namespace quillmere::mediaanalysis {

const Error kErrUnavailable = Error::Fixed("mediaanalysis: ffprobe is not available");
const Error kErrUnreadable = Error::Fixed("mediaanalysis: the file could not be read as media");
const Error kErrEngineFailed = Error::Fixed("mediaanalysis: the engine could not be run");

std::string Counters::ToJSON() const {
  return nlohmann::ordered_json{{"analysed", analysed}, {"unreadable", unreadable}, {"changed", changed}}.dump();
}

Analyzer::Analyzer(std::shared_ptr<Store> store, std::shared_ptr<Prober> prober, const logging::Logger& log)
    : store_(std::move(store)), prober_(std::move(prober)), log_(log), now_([] { return Now(); }) {}

std::shared_ptr<Analyzer> NewAnalyzer(std::shared_ptr<Store> store, std::shared_ptr<Prober> prober,
                                      const logging::Logger& log) {
  return std::make_shared<Analyzer>(std::move(store), std::move(prober), log);
}

Status Analyzer::AnalyseSource(const Context& ctx, const id::ID& source, const std::string& root_path,
                               const std::function<void(int64_t)>& progress, Counters& counters) const {
  if (!prober_) return Fail(kErrUnavailable);
  quillmere::Result<storage::Root> opened = storage::OpenRoot(root_path);
  if (!opened) return Fail(Errorf("mediaanalysis: open source: %w", opened.error()));
  storage::Root root = std::move(*opened);
  // Closes the root on every way out, including the early returns hidden in TRY.
  struct Closer {
    storage::Root& r;
    ~Closer() { (void)r.Close(); }
  } closer{root};

  // Files whose result was dropped as changed come back at the head of the next batches;
  // each is probed once a pass.
  std::set<id::ID> handled;
  while (true) {
    std::vector<Pending> batch = TRY(store_->ToAnalyse(ctx, source, kParserVersion, kBatch));
    bool any = false;
    for (const Pending& file : batch) {
      // Without this skip, a file whose save keeps being dropped would be probed again in every
      // batch and the loop would not end.
      if (!handled.insert(file.file_id).second) continue;
      any = true;
      quillmere::Result<Analysis> probed = prober_->Probe(ctx, root, file.rel_path);
      // Checked before the probe's result, so that a cancelled probe is not saved as an unreadable
      // file.
      if (ctx.Done()) return Fail(ctx.Err());
      if (!probed && (Is(probed.error(), kErrUnavailable) || Is(probed.error(), kErrEngineFailed))) {
        return Fail(probed.error());
      }
      Result r{.file = file, .analysis = probed ? std::move(*probed) : Analysis{}, .at = now_()};
      // A probe that timed out or could not open the file also lands here.
      if (!probed) r.unreadable = probed.error().Message();
      bool stored = TRY(store_->Save(ctx, r));
      if (!stored) {
        ++counters.changed;
      } else if (!r.unreadable.empty()) {
        ++counters.unreadable;
        log_.Info(ctx, "media file unreadable", logging::String("file", id::Encode("fil", file.file_id)),
                  logging::String("reason", r.unreadable));
      } else {
        ++counters.analysed;
      }
      // With 3 analysed, 1 unreadable and 1 changed this reports 5; counts already in counters at
      // the start are included.
      if (progress) progress(counters.analysed + counters.unreadable + counters.changed);
    }
    // Reached on an empty batch or one holding only files this pass has handled.
    if (!any) return Ok();
  }
}

}  // namespace quillmere::mediaanalysis
