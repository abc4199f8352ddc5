/*
 * Hands each published event to the queues of the current subscriptions and keeps the latest 1024
 * in a ring for clients that come back. Publish and Subscribe both work under the shared lock, so
 * an event cannot fall between a new subscriber's replay and its queue. Readers take only their
 * own subscription's lock, so a wait in Next does not hold up the bus. Where both locks are
 * needed, the shared one is taken first.
 */
#include "events/bus.h"

namespace quillmere::events {

// What the bus and its subscriptions share: one lock over the ring and the set of
// subscriptions.
struct Subscription::Core {
  std::mutex mu;
  uint64_t seq = 0;
  std::vector<Event> ring = std::vector<Event>(kRingSize);
  size_t next = 0;
  bool full = false;
  // Raw pointers, not owners: the destructor's Close takes its entry out under mu, so Publish
  // cannot reach a subscription that is gone.
  std::set<Subscription*> subs;
  size_t subscriber_buffer = kSubscriberBuffer;

  // The ring's events, oldest first.
  std::vector<Event> OrderedLocked() const {
    std::vector<Event> out;
    // Once full, next is both the slot to overwrite and the oldest event: with next at 3 the order
    // is slots 3 to 1023, then 0 to 2.
    if (full) {
      out.reserve(kRingSize);
      out.insert(out.end(), ring.begin() + static_cast<ptrdiff_t>(next), ring.end());
    }
    out.insert(out.end(), ring.begin(), ring.begin() + static_cast<ptrdiff_t>(next));
    return out;
  }
  // The sequence number of the oldest kept event, 0 when none.
  uint64_t OldestLocked() const {
    if (full) return ring[next].seq;
    return next > 0 ? ring[0].seq : 0;
  }
};

Bus::Bus() : Bus(0) {}

Bus::Bus(uint64_t base) : core_(std::make_shared<Subscription::Core>()) { core_->seq = base; }

std::shared_ptr<Bus> NewBus() {
  return std::make_shared<Bus>(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(Now().time_since_epoch()).count()));
}

void Bus::Publish(std::string topic, std::string type, nlohmann::json data, Audience audience) {
  Event ev;
  ev.topic = std::move(topic);
  ev.type = std::move(type);
  ev.data = std::make_shared<const nlohmann::json>(std::move(data));
  ev.audience = std::move(audience);
  std::unique_lock lock(core_->mu);
  ev.seq = ++core_->seq;
  ev.at = Now();
  core_->ring[core_->next] = ev;
  core_->next = (core_->next + 1) % kRingSize;
  if (core_->next == 0) core_->full = true;
  for (auto it = core_->subs.begin(); it != core_->subs.end();) {
    Subscription* s = *it;
    std::unique_lock sl(s->mu_);
    if (s->queue_.size() >= core_->subscriber_buffer) {
      // Too slow: it gets what is waiting, then sees its queue closed.
      s->closed_ = true;
      s->cv_.notify_all();
      it = core_->subs.erase(it);
      continue;
    }
    s->queue_.push_back(ev);
    s->cv_.notify_one();
    ++it;
  }
}

Subscribed Bus::Subscribe(uint64_t after) {
  Subscribed out;
  out.sub = std::shared_ptr<Subscription>(new Subscription(core_));
  std::unique_lock lock(core_->mu);
  core_->subs.insert(out.sub.get());
  uint64_t seq = core_->seq;
  // An after above seq was not issued by this bus, so the caller must reload; 0 or the current
  // number needs no replay.
  if (after == 0 || after >= seq) {
    out.resync = after > seq;
    return out;
  }
  for (Event& ev : core_->OrderedLocked()) {
    if (ev.seq > after) out.replay.push_back(std::move(ev));
  }
  uint64_t oldest = core_->OldestLocked();
  // With after at 10, an oldest event of 11 leaves no gap, while 12 means that 11 is lost.
  out.resync = oldest == 0 || oldest > after + 1;
  return out;
}

size_t Bus::Subscribers() const {
  std::unique_lock lock(core_->mu);
  return core_->subs.size();
}

void Subscription::Close() {
  std::unique_lock lock(core_->mu);
  if (core_->subs.erase(this) == 0) return;  // already ended
  std::unique_lock sl(mu_);
  closed_ = true;
  cv_.notify_all();
}

Subscription::~Subscription() { Close(); }

std::optional<Event> Subscription::TryNext() {
  std::unique_lock lock(mu_);
  if (queue_.empty()) return std::nullopt;
  Event ev = std::move(queue_.front());
  queue_.pop_front();
  return ev;
}

bool Subscription::Ended() const {
  std::unique_lock lock(mu_);
  return closed_ && queue_.empty();
}

std::optional<Event> Subscription::Next(const Context& ctx, std::optional<Duration> timeout) {
  // Taking mu_ before notifying keeps the wake-up from slipping in between the wait's check of ctx
  // and its sleep.
  DoneRegistration reg = ctx.OnDone([this] {
    std::unique_lock lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  auto ready = [&] { return !queue_.empty() || closed_ || ctx.Done(); };
  if (timeout) {
    if (!cv_.wait_for(lock, *timeout, ready)) return std::nullopt;
  } else {
    cv_.wait(lock, ready);
  }
  // Waiting events win over a closed queue or an ended ctx; only an empty queue gives nothing.
  if (queue_.empty()) return std::nullopt;
  Event ev = std::move(queue_.front());
  queue_.pop_front();
  return ev;
}

}  // namespace quillmere::events
