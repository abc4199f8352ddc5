// Log lines per second: JSON and text lines with five context attributes, and a record
// below the threshold (which must cost next to nothing).
#include <benchmark/benchmark.h>

#include "platform/logging/logger.h"
#include "platform/logging/recent.h"

namespace quillmere::logging {
namespace {

// Lines go nowhere; the work measured is building and rendering them.
Status Drop(std::string_view) { return Ok(); }

Context FiveAttrs() {
  return With(WithCorrelationID(Context(), "01J9Z8Q3V8K2M4N6P7R9S0T1UV"), String("account_id", "acc_01j9z8q3v8"),
              String("session_id", "ses_01j9z8q3v8"), String("job_id", "job_01j9z8q3v8"), String("type", "media.analyze"));
}

void LogLines(benchmark::State& state, std::string_view format) {
  Logger log = NewWith(Drop, format, NewLevel(kInfo), NewRecent()).With(String("component", "jobs"));
  Context ctx = FiveAttrs();
  for (auto _ : state) {
    log.Info(ctx, "jobs: lease renewed", Int("attempt", 3), Duration("took", std::chrono::milliseconds(12)));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_JSONLine(benchmark::State& state) { LogLines(state, "json"); }
void BM_TextLine(benchmark::State& state) { LogLines(state, "text"); }

void BM_DisabledDebug(benchmark::State& state) {
  Logger log = NewWith(Drop, "json", NewLevel(kInfo), NewRecent()).With(String("component", "jobs"));
  Context ctx = FiveAttrs();
  for (auto _ : state) log.Debug(ctx, "jobs: polling", Int("attempt", 3));
  state.SetItemsProcessed(state.iterations());
}

void BM_WarningToCollector(benchmark::State& state) {
  auto level = NewLevel(kError);  // hidden from the output, still collected
  Logger log = NewWith(Drop, "json", level, NewRecent()).With(String("component", "jobs"));
  Context ctx = FiveAttrs();
  Error err = Error::PathErrno("open", "/media/a.mkv", 2);
  for (auto _ : state) log.Warn(ctx, "jobs: retrying", Err(err));
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_JSONLine);
BENCHMARK(BM_TextLine);
BENCHMARK(BM_DisabledDebug);
BENCHMARK(BM_WarningToCollector);

}  // namespace
}  // namespace quillmere::logging
