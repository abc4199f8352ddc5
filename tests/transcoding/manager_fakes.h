// Fakes of the conversion manager's tests: runs the test steers (output written or not,
// positions, pauses, resizes, failures), engines that start them, fake chains, and the
// fixture that makes a manager logging into memory.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "platform/logging/logger.h"
#include "testing/tempdir.h"
#include "transcoding/fmp4.h"
#include "transcoding/manager.h"

namespace quillmere::transcoding {

// Gives a test full control of a manager without a real engine. A started FakeEngine notes the
// spec and folder, may wait at a gate or refuse, then writes the chosen output and hands back a
// FakeRun. The manager polls that run while the test moves its position, holds its end back or
// finishes it from another thread, so the steered values are atomics or sit behind a lock.
// ManagerTest::Make ties the engine to a manager working in a temporary folder and logging into
// memory. Plain engine fields such as the gates and the output kind must be set before a call that
// reads them.
class FakeRun final : public Run, public Pauser, public Abandoner, public Resizer {
 public:
  FakeRun() {
    auto [ctx, cancel] = WithCancel(Context());
    done_ = ctx;
    end_ = cancel;
  }
  Context Done() const override { return done_; }
  // Blocks until the run has ended. A run ended by Stop alone leaves the error empty; Finish
  // stores its error first, so a woken caller sees it.
  quillmere::Error Err() const override {
    done_.Wait();
    std::lock_guard lock(mu_);
    return err_;
  }
  Duration Offset() const override { return offset; }
  Duration Position() const override { return Duration{pos.load()}; }
  double Speed() const override { return speed.load(); }
  void Stop() override {
    // Counted even when sticky holds the run open, so a test can tell a stop that was asked for
    // from an end that happened.
    ++stops;
    if (!sticky) end_();
  }
  void Pause() override {
    ++pauses;
    paused = true;
  }
  void Resume() override {
    ++resumes;
    paused = false;
  }
  // Goes through Stop, so an abandoned run also raises the stop count and a sticky one still stays
  // open.
  void Abandon() override {
    abandoned = true;
    Stop();
  }
  // Answers Offset + resize_after, or fails when resize_fails is set.
  Result<Duration> Resize(int width, int height, int64_t bitrate) override {
    // Counted and noted before the failure check, so a refused resize still shows up in both
    // records.
    ++resizes;
    {
      std::lock_guard lock(mu_);
      resized_to.push_back(Sprintf("%dx%d@%d", width, height, bitrate));
    }
    if (resize_fails) return Fail(quillmere::Error::New("the engine refused the size"));
    return offset + resize_after;
  }
  std::vector<std::string> ResizedTo() const {
    std::lock_guard lock(mu_);
    return resized_to;
  }
  // Ends the run on its own.
  void Finish(quillmere::Error err) {
    {
      // The error must be in place before end_ wakes the waiters in Err, and the inner scope frees
      // the lock they take next.
      std::lock_guard lock(mu_);
      err_ = std::move(err);
    }
    end_();
  }

  Duration offset{0};
  // Ticks of Duration, counted from offset and not from the start of the film: offset 300 s with a
  // position of 12 s means output up to 312 s.
  std::atomic<int64_t> pos{0};
  std::atomic<double> speed{1.5};
  std::atomic<int> stops{0}, pauses{0}, resumes{0};
  std::atomic<bool> paused{false}, abandoned{false};
  std::atomic<bool> sticky{false};  // Stop does not end it: only Finish does
  std::atomic<int> resizes{0};
  std::atomic<bool> resize_fails{false};
  Duration resize_after{seconds(8)};

 private:
  Context done_;
  CancelFunc end_;
  mutable std::mutex mu_;
  quillmere::Error err_;
  std::vector<std::string> resized_to;
};

// What a fake run does to its folder when it starts. kSegments writes the playlist of its
// part (PlaylistName of Part.N) naming InitName(N) and `segments` segments of 2 s numbered
// from Part.FirstSegment, with those files.
enum class Output { kPlayable, kNothing, kExitAtOnce, kSegments };

class FakeEngine : public Engine {
 public:
  quillmere::Result<transcoding::Hardware> Hardware(const Context&) const override { return hw; }
  Status SelfTest(const Context& ctx) const override {
    // Only the test's gate ends this wait; the caller's context is ignored.
    if (self_test_gate) self_test_gate->Wait();
    (void)ctx;
    if (self_test_fails) return Fail(quillmere::Error::New("no encoder"));
    return Ok();
  }
  Result<std::shared_ptr<Run>> Start(const Context&, const Spec& spec, const std::string& folder) const override {
    {
      // Noted before the gate and the refusal, so a refused start is in specs and folders but not
      // in runs, and their indexes can drift apart.
      std::lock_guard lock(mu);
      specs.push_back(spec);
      folders.push_back(folder);
    }
    // Raised before the gate, so a test that sees the count knows the start has entered the
    // engine.
    ++starts;
    if (start_gate) start_gate->Wait();
    if (refuse && refuse(spec)) return Fail(quillmere::Error::New("the engine refused the request"));
    auto run = std::make_shared<FakeRun>();
    run->offset = spec.seek;
    switch (output) {
      case Output::kPlayable:
        std::ofstream(folder + "/index.m3u8") << "#EXTM3U\n";
        std::ofstream(folder + "/seg00000.m4s") << "x";
        std::ofstream(folder + "/init.mp4") << "x";
        break;
      case Output::kNothing:
        break;
      case Output::kExitAtOnce:
        // An empty error makes this a clean exit, already over when the manager receives the run.
        run->Finish(quillmere::Error());
        break;
      case Output::kSegments: {
        const int n = spec.part ? spec.part->n : 0, first = spec.part ? spec.part->first_segment : 0;
        std::string pl =
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXT-X-PLAYLIST-TYPE:EVENT\n#EXT-X-MAP:URI=\"" + InitName(n) + "\"\n";
        // With first 5 and segments 3 this writes seg00005.m4s to seg00007.m4s.
        for (int i = first; i < first + segments; ++i) {
          const std::string name = Sprintf("seg%05d.m4s", i);
          pl += Sprintf("#EXTINF:%.6f,\n", segment_seconds) + name + "\n";
          std::ofstream(folder + "/" + name) << "x";
        }
        std::ofstream(folder + "/" + InitName(n)) << "x";
        // Written last, when the files it names are already there.
        std::ofstream(folder + "/" + PlaylistName(n)) << pl;
        break;
      }
    }
    std::lock_guard lock(mu);
    // Published after the output is written, so a non-null LastRun means the folder is already
    // filled.
    runs.push_back(run);
    return std::shared_ptr<Run>(run);
  }
  std::shared_ptr<FakeRun> LastRun() const {
    std::lock_guard lock(mu);
    return runs.empty() ? nullptr : runs.back();
  }

  transcoding::Hardware hw;
  bool self_test_fails = false;
  std::optional<Context> self_test_gate, start_gate;
  Output output = Output::kPlayable;
  int segments = 3;
  double segment_seconds = 2;
  std::function<bool(const Spec&)> refuse;  // true: the start fails
  // Guards the three lists below, and woken in the derived engine. Mutable because Start is const.
  mutable std::mutex mu;
  mutable std::vector<Spec> specs;
  mutable std::vector<std::string> folders;
  mutable std::vector<std::shared_ptr<FakeRun>> runs;
  mutable std::atomic<int> starts{0};
};

// Fake card chains, a processor timing and a waker.
class FakeChainEngine final : public FakeEngine, public ChainDetector, public ProcessorTimer, public Waker {
 public:
  std::vector<Chain> Chains(const Context&) const override { return chains; }
  transcoding::Hardware Processor(const Context&) const override {
    transcoding::Hardware p;
    p.software_encode = 5e7;
    p.max_height = 1080;
    return p;
  }
  void Wake(const Context&, const std::string& chain) const override {
    std::lock_guard lock(mu);
    woken.push_back(chain);
  }
  std::vector<Chain> chains;
  mutable std::vector<std::string> woken;
};

class ManagerTest : public ::testing::Test {
 protected:
  // Replaces the caller's dir and logger, and reports no available memory unless the test supplies
  // a figure, so the host's memory plays no part. The log sink captures the fixture, which must
  // therefore outlive the manager.
  std::shared_ptr<Manager> Make(std::shared_ptr<const Engine> engine, Options o = {}) {
    o.dir = tmp_.Join("conv");
    o.logger = logging::NewWith(
        [this](std::string_view line) {
          std::lock_guard lock(log_mu_);
          log_ << line;
          return Status();
        },
        "json", nullptr, nullptr);
    if (!o.available_memory) o.available_memory = [] { return int64_t{0}; };
    Result<std::shared_ptr<Manager>> m = NewManager(std::move(engine), std::move(o));
    EXPECT_TRUE(m) << m.error().Message();
    return *m;
  }
  // A conversion by the manager's own hardware (the processor when there is no card).
  static Spec Encode() {
    Spec s;
    s.root = "/lib";
    s.rel_path = "film.mkv";
    s.video_index = 0;
    s.encode = VideoEncode{.width = 1280, .height = 720, .bitrate = 3000000};
    return s;
  }
  // The same source as Encode with the encode step removed, so the video is copied.
  static Spec Copy() {
    Spec s = Encode();
    s.encode.reset();
    return s;
  }
  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_.str();
  }
  // Searches a snapshot of the log, stepping one character past each hit, so overlapping matches
  // count too: "aa" is found twice in "aaa".
  size_t Count(const std::string& text) {
    const std::string l = Log();
    size_t n = 0;
    for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
    return n;
  }

  testing::TempDir tmp_;
  std::mutex log_mu_;
  std::ostringstream log_;
};

}  // namespace quillmere::transcoding
