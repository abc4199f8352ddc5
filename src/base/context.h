// The operation context: cancellation with a cause, an optional deadline and an immutable
// list of values, handed down every call chain. Blocking work registers a callback with
// OnDone (to interrupt a read, kill a child, close a socket) or waits with WaitFor.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace quillmere {

// A key of a context value; the key object's address is its identity. Declare one per
// kind of value, at namespace scope: `inline const ContextKey<Span> kSpanKey;`.
template <class T>
struct ContextKey {};

namespace context_detail {
struct CancelState;
struct ValueNode {
  const void* key;
  std::shared_ptr<const void> value;
  std::shared_ptr<const ValueNode> next;
};
}  // namespace context_detail

// Registration of a callback on a context's end. Destroying it (or Stop) unregisters the
// callback and, when the callback is running on another thread, waits for it to finish, so
// that the callback may safely use what the registering scope owns.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }
  DoneRegistration& operator=(DoneRegistration&& o) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration() { Stop(); }
  // Returns true when the callback was removed before it ran.
  bool Stop();

 private:
  friend class Context;
  DoneRegistration(std::shared_ptr<context_detail::CancelState> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  std::shared_ptr<context_detail::CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The background context: never ends, no values.
  Context() = default;
  static Context Background() { return Context(); }

  bool Done() const;
  // kCanceled or kDeadlineExceeded once the context has ended; none before.
  Error Err() const;
  // The cause given when it was cancelled (Err when none was given).
  Error Cause() const;
  std::optional<Time> Deadline() const { return deadline_; }

  // Runs f once when the context ends: at once, on this thread, when it already has; never
  // for a context that cannot end.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> f) const;
  // Waits until the context ends or the time passes; true when the context ended.
  bool WaitFor(Duration d) const;
  bool WaitUntil(Time t) const;
  // Waits until the context ends (forever for one that cannot end).
  void Wait() const;
  // Sleeps for d unless the context ends first: Err() in that case.
  Status Sleep(Duration d) const;

  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    for (const context_detail::ValueNode* n = values_.get(); n; n = n->next.get()) {
      if (n->key == &key) return static_cast<const T*>(n->value.get());
    }
    return nullptr;
  }
  template <class T>
  Context WithValue(const ContextKey<T>& key, T value) const {
    Context c = *this;
    c.values_ = std::make_shared<const context_detail::ValueNode>(
        context_detail::ValueNode{&key, std::make_shared<const T>(std::move(value)), values_});
    return c;
  }

  bool CanEnd() const { return cancel_ != nullptr; }

 private:
  friend std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Time when);
  friend Context WithoutCancel(const Context& parent);

  std::shared_ptr<context_detail::CancelState> cancel_;
  std::shared_ptr<const context_detail::ValueNode> values_;
  std::optional<Time> deadline_;
};

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(Error)>;

// A child that ends when cancel is called or when the parent ends.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// As WithCancel; the cancel function takes the cause that Cause() will return.
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
// A child that also ends at the given time (or the parent's deadline when earlier).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time when);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d);
// A child with the parent's values but neither its cancellation nor its deadline.
Context WithoutCancel(const Context& parent);

// Runs functions concurrently, each on its own thread; the first to fail cancels the
// group's context; Wait joins them all and returns that first error.
class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent = Context());
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  const Context& context() const { return ctx_; }
  void Go(std::function<Status(const Context&)> f);
  // Joins every task, cancels the group's context, returns the first error.
  Status Wait();

 private:
  Context ctx_;
  CancelCauseFunc cancel_;
  std::mutex mu_;
  Error first_;
  std::vector<std::thread> threads_;
  bool waited_ = false;
};

}  // namespace quillmere
