/*
 * Runs named background work on threads of its own and hands a one-time status between threads. Go
 * starts a thread per task and reaps those already done; Wait blocks until the rest finish, then
 * joins them. A task sets its done flag under mu_, which also guards the list, and wakes waiters
 * through cv_.
 */
#include "app/internal.h"

namespace quillmere::app {

void Tasks::Go(const Context& ctx, std::string name, std::function<void(const Context&)> f) {
  auto task = std::make_unique<Task>();
  task->name = std::move(name);
  Task* t = task.get();
  // Finished tasks are joined as new ones start, so that short tasks started all along the
  // run (module checks) do not pile up until the end.
  std::vector<std::unique_ptr<Task>> finished;
  // Declared before the lock, so on return mu_ is released first and the joins do not hold it.
  struct JoinFinished {
    std::vector<std::unique_ptr<Task>>& tasks;
    ~JoinFinished() {
      for (auto& t : tasks) t->thread.join();
    }
  } join{finished};
  std::lock_guard lock(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if ((*it)->done) {
      finished.push_back(std::move(*it));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  // Started with mu_ held: even an instant task cannot mark itself done before it is in tasks_.
  t->thread = std::thread([this, t, ctx, f = std::move(f)] {
    f(ctx);
    std::lock_guard l(mu_);
    t->done = true;
    cv_.notify_all();
  });
  tasks_.push_back(std::move(task));
}

size_t Tasks::Running() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& t : tasks_) n += t->done ? 0 : 1;
  return n;
}

void Tasks::Wait(Duration bound) {
  std::unique_lock lock(mu_);
  auto all_done = [&] {
    for (const auto& t : tasks_)
      if (!t->done) return false;
    return true;
  };
  // The bound only delays the warning; the second wait has no limit.
  if (!cv_.wait_for(lock, bound, all_done)) {
    for (const auto& t : tasks_) {
      if (!t->done) log_.Warn("background task still running at stop, waiting for it", logging::String("task", t->name));
    }
    cv_.wait(lock, all_done);
  }
  std::vector<std::unique_ptr<Task>> tasks;
  tasks.swap(tasks_);
  lock.unlock();
  for (auto& t : tasks) t->thread.join();
}

// The first status wins; later ones are dropped.
void Outcome::Set(Status s) {
  std::lock_guard lock(mu_);
  if (!result_) result_ = std::move(s);
  cv_.notify_all();
}

bool Outcome::WaitOrDone(const Context& ctx) {
  DoneRegistration reg = ctx.OnDone([this] {
    // Taking mu_ keeps this wake-up from falling between the waiter's check and its sleep.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return result_.has_value() || ctx.Done(); });
  return result_.has_value();
}

Status Outcome::Get() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return result_.has_value(); });
  return *result_;
}

}  // namespace quillmere::app
