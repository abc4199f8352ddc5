// The failure throttle: failure counts per key of what is guessed at or from where ("ip:"
// + address, "account:" + e-mail, ...). A few free failures per key, then a block that
// doubles with each further failure up to a ceiling; attempts in flight count too, so
// parallel guesses cannot overrun the free failures. Memory only: a restart forgets it.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/time.h"

namespace quillmere::identity {

class Throttle {
 public:
  using Clock = std::function<Time()>;

  int free = 5;           // failures tolerated per key
  int account_free = 50;  // for keys beginning "account:"
  Duration window = minutes(15);
  Duration base = seconds(30);  // the first block
  Duration max = minutes(15);   // the longest block
  size_t max_keys = 10000;      // table size above which pruning starts

  explicit Throttle(Clock now) : now_(std::move(now)) {}

  // An attempt on keys. A wait above zero refuses it: nothing was recorded, release is
  // empty. A zero wait lets it proceed, in flight on every key until release is called
  // (exactly once, whatever the outcome).
  struct Attempt {
    Duration wait{};
    std::function<void()> release;
  };
  Attempt Begin(const std::vector<std::string>& keys);
  // One failure on each key.
  void Fail(const std::vector<std::string>& keys);
  // Forgets the keys: counts, blocks and attempts in flight.
  void Succeed(const std::vector<std::string>& keys);
  // The longest remaining block among the keys, recording nothing and ignoring attempts in
  // flight.
  Duration Allow(const std::vector<std::string>& keys);

  size_t Size();

 private:
  struct Entry {
    int failures = 0;
    int inflight = 0;
    Time first_failure{};
    Time blocked_until{};
    Time last_seen{};
  };
  int FreeOf(const std::string& key) const;
  bool Expired(const Entry& e, Time now) const;
  void End(const std::vector<std::string>& keys);
  void Prune(Time now);

  Clock now_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> keys_;
  Time last_prune_{};
};

}  // namespace quillmere::identity
