// The ranged reader of a large file: several connections each fetch their own 16 MiB
// block, and the blocks are handed to the transfer strictly in order, as one body.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "platform/logging/logger.h"
#include "platform/outbound/outbound.h"

namespace quillmere::downloads {

class RangedBody final : public outbound::Body {
 public:
  struct Options {
    std::shared_ptr<outbound::Client> http;
    logging::Logger log;
    std::string url;          // the final address of the first answer
    int64_t from = 0;         // the first byte to fetch
    int64_t total = 0;        // the size of the whole file
    int connections = 4;
    Duration retry_wait = seconds(1);  // the waits before the 2nd, 3rd and 4th try: 1, 2, 3 of it
    std::function<void()> alive;       // called as bytes come on any connection
  };
  // Starts the workers at once, under a context derived from ctx.
  RangedBody(Options o, const Context& ctx);
  ~RangedBody() override;
  RangedBody(const RangedBody&) = delete;
  RangedBody& operator=(const RangedBody&) = delete;

  // The rest of the file in order; 0 at its end.
  Result<size_t> Read(std::span<char> buf) override;
  // Stops every worker and wakes the reader; never fails.
  void Close() override;

 private:
  void Work();
  Result<std::string> FetchBlock(int64_t i);
  Result<std::string> Get(int64_t first, int64_t last, bool& refused);

  Options o_;
  int64_t blocks_ = 0;
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cond_;
  int64_t claimed_ = 0, next_ = 0;
  std::map<int64_t, std::string> got_;
  std::map<int64_t, Error> failed_;
  int workers_ = 0, running_ = 0;
  bool solo_ = false;
  std::string cur_;
  size_t cur_off_ = 0;
  bool closed_ = false;
  std::vector<std::thread> threads_;
  DoneRegistration woken_;
};

}  // namespace quillmere::downloads
