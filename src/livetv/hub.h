// The live stream hub: one encoder process per stream key, writing HLS into a folder of its
// own, shared by every viewer of the key; bounded per group and to 8 in all, freeing a
// stream nobody fetched for 5 s when a limit is reached, stopping one nobody fetched for
// 45 s. The encoder runner (FFmpeg, runner.h) is behind the Runner interface so that tests
// can play it.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "livetv/livetv.h"

namespace quillmere::livetv {

// A running stream process.
class StreamProcess {
 public:
  virtual ~StreamProcess() = default;
  // A context that ends when the process has ended, however it ended.
  virtual Context Done() const = 0;
  // Waits for the end; why the process ended by itself (none after a clean end or a Stop).
  virtual Error Err() = 0;
  // Ends the process and returns once it has ended; harmless when called again.
  virtual void Stop() = 0;
};

// Starts the process of a stream: it writes index.m3u8 and its segments into spec.dir and
// must not block for the length of the stream.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual Result<std::shared_ptr<StreamProcess>> Start(const Context& ctx, const StreamSpec& spec) = 0;
};

// The global cap of streams, and the idle time after which a started stream may be released
// for another channel.
inline constexpr int kMaxStreams = 8;
inline constexpr Duration kReleaseIdle = seconds(5);

struct HubOptions {
  Duration idle = seconds(45);          // a started stream unused this long is reaped
  Duration start_timeout = seconds(20); // for the first playlist
  Duration poll = milliseconds(150);    // how often the first playlist is looked for
  Duration reap_every = seconds(5);     // zero or less: no reaper task (tests call Reap)
  std::function<Time()> now;            // default the system clock
};

class StreamHub final : public Hub {
 public:
  ~StreamHub() override;
  StreamHub(const StreamHub&) = delete;
  StreamHub& operator=(const StreamHub&) = delete;

  void SetMax(int n) override;
  Status OpenSpec(const Context& ctx, const std::string& key, const std::string& group, int max,
                  const StreamSpec& spec) override;
  Result<storage::File> File(const std::string& key, const std::string& name) override;
  void StopWhere(const std::function<bool(std::string_view group)>& pred) override;
  void StopKey(const std::string& key) override;
  void StopAll() override;
  int Active() override;

  // Stops the reaper and every stream; no stream opens afterwards (tv_unavailable).
  void Close();
  // One pass of the reaper: stops the started streams unused for longer than the idle time.
  void Reap();

 private:
  friend Result<std::shared_ptr<StreamHub>> NewHub(std::string root, std::shared_ptr<Runner> runner, int max,
                                                   logging::Logger log, HubOptions opts);
  struct Stream;
  StreamHub(std::string root, std::shared_ptr<Runner> runner, int max, logging::Logger log, HubOptions opts);

  void StartStream(std::shared_ptr<Stream> s, StreamSpec spec);
  void FailStream(const std::shared_ptr<Stream>& s, Error err);
  void Watch(std::shared_ptr<Stream> s);
  void StopStream(const std::shared_ptr<Stream>& s);
  // Takes the started stream unused for more than 5 s with the oldest last use among those
  // the predicate takes out of the map; null when none. Under mu_.
  std::shared_ptr<Stream> TakeIdlest(const std::function<bool(const Stream&)>& among);
  void Go(std::function<void()> work);

  const std::string root_;
  const std::shared_ptr<Runner> runner_;
  const logging::Logger log_;
  const HubOptions opts_;

  std::mutex mu_;
  int max_ = 0;
  std::map<std::string, std::shared_ptr<Stream>> streams_;
  bool closed_ = false;

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasks_mu_;
  std::vector<Task> tasks_;
  CancelFunc stop_reaper_;
  std::thread reaper_;
};

// Empties root (streams of an earlier run), creates it again (0700) and starts the reaper.
// "livetv: clean stream dir: %w", "livetv: stream dir: %w".
Result<std::shared_ptr<StreamHub>> NewHub(std::string root, std::shared_ptr<Runner> runner, int max,
                                          logging::Logger log, HubOptions opts = {});

// The text of an error for the log, every address (a scheme, "://" and what follows up to a
// blank) replaced by "<url>"; empty for no error.
std::string SafeError(const Error& err);

}  // namespace quillmere::livetv
