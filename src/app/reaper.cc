// The playback reaper of the api role: every minute the sessions nobody hears from end; at
// start and every hour the ended sessions past the history's retention go. And the daily
// sweep of the saved subtitles of files that are gone, and how saved subtitles join the
// catalogue.
#include "app/internal.h"
#include "catalog/errors.h"
#include "catalog/service.h"
#include "catalog/sqlstore/store.h"
#include "playback/service.h"
#include "subtitles/subtitles.h"

namespace quillmere::app {

void RunPlaybackReaper(const Context& ctx, playback::Service& svc, const logging::Logger& log, ReaperTicks ticks) {
  if (!ticks) ticks = [](const Context& c) { return !c.WaitFor(seconds(60)); };
  auto purge = [&] {
    Result<int64_t> n = svc.PurgeHistory(ctx);
    if (!n) {
      if (!ctx.Done()) log.Warn(ctx, "playback: purging the history", logging::Err(n.error()));
    } else if (*n > 0) {
      log.Info(ctx, "playback: history past its retention removed", logging::Int64("sessions", *n));
    }
  };
  purge();
  for (int tick = 1; ticks(ctx); ++tick) {
    if (Result<int> n = svc.ExpireIdle(ctx); !n && !ctx.Done()) {
      log.Warn(ctx, "playback: expiring idle sessions", logging::Err(n.error()));
    }
    if (tick % 60 == 0) purge();
  }
}

void LinkSubtitles(const std::shared_ptr<catalog::Service>& catalog, subtitles::Service& svc) {
  std::shared_ptr<subtitles::Store> store = svc.store();
  catalog->SetSavedSubtitles([store](const id::ID& file) { return store->Saved(file); });
  // Held weakly: the subtitle service lives in the metadata parts, longer than the role.
  svc.SetCatalog([weak = std::weak_ptr<catalog::Service>(catalog)](
                     const Context& c, const identity::Principal& p, const id::ID& item,
                     const std::optional<id::ID>& version) -> Result<catalog::SubtitleTarget> {
    std::shared_ptr<catalog::Service> catalog = weak.lock();
    if (!catalog) return Fail(catalog::kErrNotFound);
    return catalog->SubtitleTarget(c, p, item, version);
  });
}

void SweepSubtitles(const Context& ctx, subtitles::Store& store, const catalog::sqlstore::Store& catalog,
                    const logging::Logger& log, SweepTimer timer) {
  if (!timer.wait) timer.wait = [](const Context& c, Duration d) { return !c.WaitFor(d); };
  if (!timer.now) timer.now = [] { return Now(); };
  // A file deleted lately may still be restored; only one gone for 30 days loses them.
  constexpr Duration kKeep = hours(24 * 30);
  for (Duration next = minutes(10); timer.wait(ctx, next); next = hours(24)) {
    Time before = timer.now() - kKeep;
    quillmere::Result<int64_t> n = store.Sweep(ctx, [&](const Context& c, const std::vector<id::ID>& files) {
      return catalog.GoneFiles(c, files, before);
    });
    if (!n) {
      if (!ctx.Done()) log.Warn(ctx, "subtitles: files gone", logging::Err(n.error()));
    } else if (*n > 0) {
      log.Info(ctx, "subtitles: saved subtitles of files gone removed", logging::Int64("files", *n));
    }
  }
}

}  // namespace quillmere::app
