// The analysis pass of one library source: every file waiting at the current parser
// version is probed, one after another, and its result stored. A pass can stop at any file
// and be run again: what it did is stored, what is left still waits.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "mediaanalysis/mediaanalysis.h"
#include "platform/id/id.h"
#include "platform/logging/logger.h"

namespace quillmere::mediaanalysis {

// Files asked of the store at a time.
inline constexpr int64_t kBatch = 50;

class Analyzer {
 public:
  // A null prober makes every pass answer kErrUnavailable.
  Analyzer(std::shared_ptr<Store> store, std::shared_ptr<Prober> prober, const logging::Logger& log);

  // Analyses the waiting files of a source whose folder is root. progress, when set, gets
  // the number of files handled so far after each one. counters hold what was done, also
  // when an error ends the pass: kErrUnavailable (no engine), kErrEngineFailed (the engine
  // could not be run; the file in hand stays waiting), the context's error, a store error,
  // or "mediaanalysis: open source: %w".
  Status AnalyseSource(const Context& ctx, const id::ID& source, const std::string& root,
                       const std::function<void(int64_t handled)>& progress, Counters& counters) const;

  // The clock (tests).
  void SetClock(std::function<Time()> now) { now_ = std::move(now); }

 private:
  std::shared_ptr<Store> store_;
  std::shared_ptr<Prober> prober_;
  logging::Logger log_;
  std::function<Time()> now_;
};

std::shared_ptr<Analyzer> NewAnalyzer(std::shared_ptr<Store> store, std::shared_ptr<Prober> prober,
                                      const logging::Logger& log);

}  // namespace quillmere::mediaanalysis
