// The playback reaper of the api role: every minute the sessions nobody hears from end; at
// start and every hour the ended sessions past the history's retention go.
#include "app/internal.h"
#include "playback/service.h"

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

}  // namespace quillmere::app
