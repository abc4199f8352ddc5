/*
 * Slows down guessing by counting failures and attempts in flight per key, in one map behind one
 * mutex. A caller asks Begin, reports the outcome with Fail or Succeed, and then calls the release
 * it was given, which runs End; releasing before Fail would free the place before the failure
 * counts. Begin and Fail end with Prune, which expects the mutex to be held.
 */
#include "identity/throttle.h"

#include <algorithm>

namespace quillmere::identity {

int Throttle::FreeOf(const std::string& key) const { return key.starts_with("account:") ? account_free : free; }

bool Throttle::Expired(const Entry& e, Time now) const {
  // Both tests are needed: an 8-minute block set in minute 14 outlives the 15-minute window, and
  // the count must last until that block ends.
  return now - e.first_failure > window && now > e.blocked_until;
}

Throttle::Attempt Throttle::Begin(const std::vector<std::string>& keys) {
  std::lock_guard lock(mu_);
  Time now = now_();
  Duration wait{};
  for (const std::string& k : keys) {
    auto it = keys_.find(k);
    if (it == keys_.end()) continue;
    const Entry& e = it->second;
    wait = std::max(wait, Duration(e.blocked_until - now));
    int failures = Expired(e, now) ? 0 : e.failures;
    // With 5 free, 3 failures and 2 in flight, 5 < 5 is false and the attempt enters; the next one
    // finds 3 in flight, 5 < 6, and waits a second.
    if (e.inflight > 0 && FreeOf(k) < e.inflight + failures) wait = std::max(wait, Duration(seconds(1)));
  }
  if (wait > Duration::zero()) return {wait, {}};
  for (const std::string& k : keys) {
    Entry& e = keys_[k];
    ++e.inflight;
    e.last_seen = now;
  }
  Prune(now);
  return {Duration::zero(), [this, keys] { End(keys); }};
}

void Throttle::End(const std::vector<std::string>& keys) {
  std::lock_guard lock(mu_);
  for (const std::string& k : keys) {
    auto it = keys_.find(k);
    // Succeed may have removed the entry before the release runs.
    if (it == keys_.end()) continue;
    if (it->second.inflight > 0) --it->second.inflight;
    if (it->second.inflight == 0 && it->second.failures == 0) keys_.erase(it);
  }
}

void Throttle::Fail(const std::vector<std::string>& keys) {
  std::lock_guard lock(mu_);
  Time now = now_();
  for (const std::string& k : keys) {
    auto [it, created] = keys_.try_emplace(k);
    Entry& e = it->second;
    // An entry made by Begin still has a zero first_failure, so it counts as expired and its
    // window starts here; inflight is left alone.
    if (created || Expired(e, now)) {
      e.failures = 0;
      e.first_failure = now;
      e.blocked_until = Time();
    }
    ++e.failures;
    e.last_seen = now;
    int allowance = FreeOf(k);
    if (e.failures > allowance) {
      // With 5 free, the sixth failure blocks for 30 seconds, the seventh for a minute; the
      // eleventh would reach 16 minutes and is cut to 15.
      int doublings = std::min(e.failures - allowance - 1, 20);
      Duration block = base * (int64_t{1} << doublings);
      if (block > max || block < base) block = max;
      e.blocked_until = now + block;
    }
  }
  Prune(now);
}

void Throttle::Succeed(const std::vector<std::string>& keys) {
  std::lock_guard lock(mu_);
  for (const std::string& k : keys) keys_.erase(k);
}

Duration Throttle::Allow(const std::vector<std::string>& keys) {
  std::lock_guard lock(mu_);
  Time now = now_();
  Duration wait{};
  for (const std::string& k : keys) {
    auto it = keys_.find(k);
    if (it != keys_.end()) wait = std::max(wait, Duration(it->second.blocked_until - now));
  }
  return wait;
}

size_t Throttle::Size() {
  std::lock_guard lock(mu_);
  return keys_.size();
}

void Throttle::Prune(Time now) {
  if (keys_.size() <= max_keys) return;
  if (now - last_prune_ >= seconds(1)) {
    last_prune_ = now;
    std::erase_if(keys_, [&](const auto& kv) {
      const Entry& e = kv.second;
      return e.inflight == 0 && Expired(e, now) && now - e.last_seen > window;
    });
  }
  // An account's fresh failures are never evicted: a flood of addresses cannot lift its block.
  size_t protected_count = 0;
  std::vector<std::pair<Time, std::string>> candidates;
  for (const auto& [k, e] : keys_) {
    if (k.starts_with("account:") && e.failures > 0 && !Expired(e, now)) {
      ++protected_count;
    } else if (e.inflight == 0) {
      candidates.emplace_back(e.last_seen, k);
    }
  }
  if (keys_.size() - protected_count <= max_keys) return;
  std::sort(candidates.begin(), candidates.end());
  // Going down to nine tenths (9000 of 10000) spares the next insertions another sort. Protected
  // keys stay outside the count, so the table itself can be larger.
  size_t target = max_keys * 9 / 10;
  for (const auto& [seen, k] : candidates) {
    if (keys_.size() - protected_count <= target) break;
    keys_.erase(k);
  }
}

}  // namespace quillmere::identity
