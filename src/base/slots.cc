#include "base/slots.h"

namespace quillmere {

Status Slots::Acquire(const Context& ctx) {
  // Registered before the lock: a context already ended runs the callback at once, here.
  DoneRegistration reg = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return free_ > 0 || ctx.Done(); });
  if (ctx.Done()) return Fail(ctx.Err());
  --free_;
  return Ok();
}

void Slots::Release() {
  std::lock_guard lk(mu_);
  ++free_;
  cv_.notify_one();
}

}  // namespace quillmere
