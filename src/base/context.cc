/*
 * Implements cancellation as a tree of CancelState objects, each guarded by its own mutex and
 * shared by the copies of a context. A child registers a callback on its parent through OnDone, so
 * ending a parent calls Cancel on the child, which then runs its own callbacks; a deadline reaches
 * the same Cancel through a timer. Waiters sleep on the state's condition variable, and Stop uses
 * it too, to wait out a running callback. TaskGroup builds on this by ending its context at the
 * first failure.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "base/timer.h"

namespace quillmere {

namespace context_detail {

// Once done is set, under mu, err and cause are fixed with it and do not change again.
struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  Error cause;
  uint64_t next_id = 0;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Taken by the ending, not yet run: a registration stopped meanwhile drops its callback
  // here, since its owner may be gone by the time the ending reaches it.
  std::map<uint64_t, std::function<void()>> taken;
  // 0 while no callback runs; ids start at 1, so the two cannot be confused.
  uint64_t running_id = 0;
  std::thread::id running_thread;
  // What ties this state to its parent and its deadline; released once it has ended.
  DoneRegistration parent_link;
  Timer deadline_timer;

  // Ends the state; returns false when it had already ended.
  bool Cancel(Error e, Error c) {
    {
      std::unique_lock lock(mu);
      // Parent, timer and cancel function may race to get here; the first one sets the error and
      // the others change nothing.
      if (done) return false;
      done = true;
      err = std::move(e);
      // Without a cause, Cause() repeats Err(): cancelling with Error() gives kCanceled for both.
      cause = c.IsNone() ? err : std::move(c);
      taken.swap(callbacks);
      running_thread = std::this_thread::get_id();
      cv.notify_all();
    }
    // Callbacks run one at a time in registration order, without mu, since a callback may call
    // Err() or Stop() on this same state. Taking them singly lets Stop still withdraw those
    // waiting.
    while (true) {
      std::function<void()> f;
      {
        std::unique_lock lock(mu);
        if (taken.empty()) break;
        auto first = taken.begin();
        running_id = first->first;
        f = std::move(first->second);
        taken.erase(first);
      }
      f();
      {
        std::unique_lock lock(mu);
        running_id = 0;
        cv.notify_all();
      }
    }
    // Detach from the parent and the timer; done outside the lock.
    parent_link.Stop();
    deadline_timer.Stop();
    return true;
  }
};

}  // namespace context_detail

using context_detail::CancelState;

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& o) noexcept {
  if (this != &o) {
    Stop();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

bool DoneRegistration::Stop() {
  if (!state_ || id_ == 0) return false;
  std::shared_ptr<CancelState> s = std::move(state_);
  uint64_t id = id_;
  id_ = 0;
  std::unique_lock lock(s->mu);
  // In callbacks the context has not ended; in taken it has, but the ending has not reached this
  // entry. Either way the callback will not run.
  if (s->callbacks.erase(id) > 0 || s->taken.erase(id) > 0) return true;
  // Running now: wait until it has finished, unless it is this very thread.
  while (s->running_id == id && s->running_thread != std::this_thread::get_id()) s->cv.wait(lock);
  return false;
}

bool Context::Done() const {
  if (!cancel_) return false;
  std::unique_lock lock(cancel_->mu);
  return cancel_->done;
}

Error Context::Err() const {
  if (!cancel_) return Error();
  std::unique_lock lock(cancel_->mu);
  return cancel_->err;
}

Error Context::Cause() const {
  if (!cancel_) return Error();
  std::unique_lock lock(cancel_->mu);
  return cancel_->cause;
}

DoneRegistration Context::OnDone(std::function<void()> f) const {
  if (!cancel_) return DoneRegistration();
  {
    std::unique_lock lock(cancel_->mu);
    if (!cancel_->done) {
      uint64_t id = ++cancel_->next_id;
      cancel_->callbacks.emplace(id, std::move(f));
      return DoneRegistration(cancel_, id);
    }
  }
  // f was moved only in the branch that returned, so it is still whole here. It runs after the
  // lock is released because it may query this context.
  f();
  return DoneRegistration();
}

bool Context::WaitUntil(Time t) const {
  if (!cancel_) {
    Time now = Now();
    if (t > now) std::this_thread::sleep_for(t - now);
    return false;
  }
  std::unique_lock lock(cancel_->mu);
  // The condition variable is also notified after each callback, so the predicate decides; it
  // makes a context that ended just as the time passed still count as ended.
  return cancel_->cv.wait_until(lock, t, [&] { return cancel_->done; });
}

bool Context::WaitFor(Duration d) const { return WaitUntil(Now() + d); }

void Context::Wait() const {
  if (!cancel_) {
    // Nothing can end it: this wait is forever.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    cv.wait(lock, [] { return false; });
    return;
  }
  std::unique_lock lock(cancel_->mu);
  cancel_->cv.wait(lock, [&] { return cancel_->done; });
}

Status Context::Sleep(Duration d) const {
  if (WaitFor(d)) return Fail(Err());
  return Ok();
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto state = std::make_shared<CancelState>();
  Context child = parent;
  child.cancel_ = state;
  std::weak_ptr<CancelState> weak = state;
  if (parent.cancel_) {
    Context p = parent;
    // Registered after child.cancel_ is set; if the parent has ended this cancels at once.
    DoneRegistration link = p.OnDone([weak, p] {
      // The parent's callback list holds the child only weakly, so it does not keep an abandoned
      // child alive.
      if (auto s = weak.lock()) s->Cancel(p.Err(), p.Cause());
    });
    std::unique_lock lock(state->mu);
    // Storing the link under mu and only before done means Cancel will find and stop it. Otherwise
    // link is destroyed after the lock is released, as its Stop may wait for a parent callback
    // that needs this mutex.
    if (!state->done) state->parent_link = std::move(link);
  }
  CancelCauseFunc cancel = [state](Error cause) { state->Cancel(kCanceled, std::move(cause)); };
  return {child, cancel};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [ctx, cancel] = WithCancelCause(parent);
  return {ctx, [cancel] { cancel(Error()); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time when) {
  // The child already carries the parent's deadline from the copy: with the parent ending at 10:00
  // and when at 10:05, no second timer is needed.
  if (parent.deadline_ && *parent.deadline_ <= when) return WithCancel(parent);
  auto [ctx, cancel_cause] = WithCancelCause(parent);
  ctx.deadline_ = when;
  std::shared_ptr<CancelState> state = ctx.cancel_;
  std::weak_ptr<CancelState> weak = state;
  if (when <= Now()) {
    state->Cancel(kDeadlineExceeded, Error());
  } else {
    Timer t = AfterFuncAt(when, [weak] {
      if (auto s = weak.lock()) s->Cancel(kDeadlineExceeded, Error());
    });
    std::unique_lock lock(state->mu);
    // The state may have ended while the timer was being made. Cancel has then passed its own
    // cleanup or will find no timer, so this one is stopped here, unlocked because its function
    // takes mu.
    if (state->done) {
      lock.unlock();
      t.Stop();
    } else {
      state->deadline_timer = std::move(t);
    }
  }
  return {ctx, [cancel_cause] { cancel_cause(Error()); }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d) {
  return WithDeadline(parent, Now() + d);
}

Context WithoutCancel(const Context& parent) {
  Context c;
  c.values_ = parent.values_;
  return c;
}

TaskGroup::TaskGroup(const Context& parent) {
  auto [ctx, cancel] = WithCancelCause(parent);
  ctx_ = ctx;
  cancel_ = cancel;
}

TaskGroup::~TaskGroup() { (void)Wait(); }

void TaskGroup::Go(std::function<Status(const Context&)> f) {
  std::unique_lock lock(mu_);
  threads_.emplace_back([this, f = std::move(f)] {
    Status s = f(ctx_);
    if (!s) {
      std::unique_lock l(mu_);
      if (first_.IsNone()) {
        first_ = s.error();
        // Released before cancelling, because cancel_ runs OnDone callbacks on this thread and
        // they may use the group.
        l.unlock();
        cancel_(s.error());
      }
    }
  });
}

Status TaskGroup::Wait() {
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mu_);
    // Joining happens without mu_, which a failing task needs to record its error. A later Wait
    // finds no old threads and returns the same first error.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  cancel_(Error());
  std::unique_lock lock(mu_);
  if (!first_.IsNone()) return Fail(first_);
  return Ok();
}

}  // namespace quillmere
