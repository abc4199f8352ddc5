// Answers kept for one generation of the catalogue (ReadStore::Generation): the totals of
// the browse lists, the facets and the file facts of works with children. Whatever a change
// of the catalogue could alter raises the generation in the change's own transaction, so an
// answer computed while the generation stayed the same is exact for it, and every kept
// answer is dropped once the generation moves. Nothing is kept on disk: a restarted server
// starts empty.
//
// One computation per key at a time: callers asking for a key being computed wait for that
// computation instead of starting another.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/result.h"

namespace quillmere::catalog {

template <class V>
class Kept {
 public:
  explicit Kept(size_t max_entries) : max_(max_entries) {}

  // The answer kept under key for generation gen, if any.
  std::optional<V> Peek(int64_t gen, const std::string& key) const {
    std::lock_guard lock(mu_);
    if (gen != gen_) return std::nullopt;
    auto it = kept_.find(key);
    if (it == kept_.end()) return std::nullopt;
    return it->second;
  }

  // Keeps an answer computed for generation gen, when now (the generation read after the
  // computation) is still gen: no change can have slipped in between.
  void Put(int64_t gen, int64_t now, const std::string& key, V value) {
    if (now != gen) return;
    std::lock_guard lock(mu_);
    KeepLocked(gen, key, std::move(value));
  }

  // The kept answer, or the one compute gives (kept when the generation read by now after
  // it is still gen). Callers of the same key and generation share one computation; one
  // that failed is not shared with those still waiting, who try again themselves.
  Result<V> Get(int64_t gen, const std::string& key, const std::function<Result<V>()>& compute,
                const std::function<Result<int64_t>()>& now) {
    for (int attempt = 0;; ++attempt) {
      std::shared_ptr<Flight> flight;
      bool leader = false;
      {
        std::unique_lock lock(mu_);
        if (gen == gen_) {
          if (auto it = kept_.find(key); it != kept_.end()) return it->second;
        }
        std::string fkey = std::to_string(gen) + '\n' + key;
        if (auto it = flights_.find(fkey); it != flights_.end()) {
          flight = it->second;
        } else {
          flight = std::make_shared<Flight>();
          flights_.emplace(fkey, flight);
          leader = true;
        }
        if (!leader) {
          flight->cv.wait(lock, [&] { return flight->done; });
          if (flight->result || attempt > 0) return flight->result;
          continue;  // the leader failed (its own deadline, say): compute for ourselves
        }
      }
      Result<V> r = compute();
      std::optional<int64_t> after;
      if (r) {
        if (Result<int64_t> n = now()) after = *n;
      }
      std::lock_guard lock(mu_);
      if (r && after == gen) KeepLocked(gen, key, *r);
      flights_.erase(std::to_string(gen) + '\n' + key);
      flight->result = r;
      flight->done = true;
      flight->cv.notify_all();
      return r;
    }
  }

 private:
  struct Flight {
    std::condition_variable cv;
    bool done = false;
    Result<V> result;
  };

  void KeepLocked(int64_t gen, const std::string& key, V value) {
    if (gen < gen_) return;  // an answer for a generation already gone
    if (gen > gen_ || kept_.size() >= max_) {
      kept_.clear();
      gen_ = gen;
    }
    kept_.insert_or_assign(key, std::move(value));
  }

  const size_t max_;
  mutable std::mutex mu_;
  int64_t gen_ = -1;
  std::unordered_map<std::string, V> kept_;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
};

}  // namespace quillmere::catalog
