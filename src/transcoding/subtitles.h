// The cache of extracted subtitles: each embedded text subtitle stream is extracted once
// as WebVTT (with the file's other text streams in the same engine run) and kept on disk
// under a size limit, least recently used first out. A player does not wait for a whole
// extraction: after a short wait it gets the cues written so far, marked partial.
//
//   auto cache = transcoding::NewSubtitleCache(engine, {.dir = cache_dir + "/subtitles"});
//   Result<transcoding::SubtitleData> d = (*cache)->Read(ctx, source);
//   (*cache)->Shutdown();  // stops the running extractions and joins them
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "platform/logging/logger.h"
#include "transcoding/taskset.h"
#include "transcoding/transcoding.h"

namespace quillmere::transcoding {

struct SubtitleOptions {
  std::string dir;            // the cache folder (required)
  int max_runs = 0;           // extractions at once; 2 when 0
  int64_t max_total = 0;      // bytes of finished files kept; 1 GiB when 0
  Duration timeout{0};        // limit of one extraction run; 2 h when 0
  Duration wait{0};           // how long Read waits for a running extraction; 3 s when 0
  Duration retry_after{0};    // how long a failure is remembered; 10 min when 0
  logging::Logger logger;     // component "subtitles"
  std::function<Time()> now;  // the clock (tests)
};

class SubtitleCache {
 public:
  SubtitleCache(std::shared_ptr<const SubtitleExtractor> ex, SubtitleOptions o);
  ~SubtitleCache();
  SubtitleCache(const SubtitleCache&) = delete;
  SubtitleCache& operator=(const SubtitleCache&) = delete;

  // The WebVTT of one stream: the finished file, the extraction's result, or after the
  // waiting time the whole cues written so far (complete false).
  Result<SubtitleData> Read(const Context& ctx, const SubtitleSource& src);
  // Stops every running extraction and waits for them.
  void Shutdown();

  // The name of a stream's files: file id, size, time, stream and the format mark.
  static std::string Key(const SubtitleSource& src);

 private:
  struct Job;
  struct Member;
  std::optional<std::string> ReadFinal(const std::string& path);
  std::vector<Member> GroupOf(const SubtitleSource& src, const std::string& key, std::shared_ptr<Job> job);
  void Extract(std::vector<Member> group);
  Status Run(const std::vector<Member>& group);
  void Evict();
  std::string Final(const std::string& key) const { return o_.dir + "/" + key + ".vtt"; }

  std::shared_ptr<const SubtitleExtractor> ex_;
  const SubtitleGroupExtractor* group_ex_ = nullptr;
  SubtitleOptions o_;
  Context ctx_;
  CancelFunc cancel_;
  std::mutex slots_mu_;
  std::condition_variable slots_cv_;
  int free_slots_ = 0;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Job>> jobs_;
  struct Failure {
    Time at{};
    quillmere::Error err;
  };
  std::map<std::string, Failure> failed_;
  TaskSet tasks_;
};

// The cache over its folder (made 0700; leftovers of an earlier run removed), or
// "transcoding: %w" when the folder cannot be made or listed.
Result<std::shared_ptr<SubtitleCache>> NewSubtitleCache(std::shared_ptr<const SubtitleExtractor> ex,
                                                        SubtitleOptions o);

}  // namespace quillmere::transcoding
