/*
 * Shares connections on one connection string among callers, each holding its connection through a
 * Lease. Acquire reuses an idle connection, opens a new one within the limit, or waits on cv_
 * until Put, Dropped, Close or a changed limit wakes it. The counters and the idle queue are
 * guarded by mu_, while connections are opened and closed outside it. A Lease also keeps the pool
 * itself alive.
 */
#include "sqlitedb/pool.h"

#include <sqlite3.h>

namespace quillmere::sqlitedb {

void Lease::Release() {
  if (!conn_) return;
  // A connection never goes back with a transaction open: the next user would inherit it.
  if (conn_->InTransaction()) (void)conn_->ExecScript(Context(), "ROLLBACK");
  pool_->Put(std::move(conn_));
  pool_.reset();
}

Status Lease::Discard() {
  if (!conn_) return Ok();
  Status st = conn_->Close();
  conn_.reset();
  // Gives up the slot only after the connection is closed, and wakes the waiters.
  pool_->Dropped();
  pool_.reset();
  return st;
}

Result<std::shared_ptr<Pool>> Pool::New(std::string_view dsn) {
  ConnConfig cfg = TRY(ParseDSN(dsn));
  return std::shared_ptr<Pool>(new Pool(std::move(cfg)));
}

Pool::~Pool() {
  prune_timer_.Stop();
  (void)Close();
}

void Pool::SetMaxOpen(int n) {
  std::lock_guard lock(mu_);
  max_open_ = n;
  cv_.notify_all();
}

// Does not trim connections already idle; the new limit is applied as connections come back
// through Put.
void Pool::SetMaxIdle(int n) {
  std::lock_guard lock(mu_);
  max_idle_ = n;
}

void Pool::SetIdleTimeout(Duration d) {
  std::lock_guard lock(mu_);
  idle_timeout_ = d;
}

Result<Lease> Pool::Acquire(const Context& ctx) {
  DoneRegistration reg;  // declared first: destroyed after the lock is let go
  std::unique_lock lock(mu_);
  bool waited = false;
  Time wait_start{};
  auto finish_wait = [&] {
    if (waited) wait_duration_ += Now() - wait_start;
  };
  while (true) {
    if (closed_) {
      finish_wait();
      return Fail(kErrClosed);
    }
    if (ctx.Done()) {
      finish_wait();
      return Fail(ctx.Err());
    }
    if (!idle_.empty()) {
      // Taking the newest leaves the oldest at the front to age, where PruneIdle looks.
      std::unique_ptr<Conn> c = std::move(idle_.back().conn);
      idle_.pop_back();
      in_use_++;
      finish_wait();
      return Lease(shared_from_this(), std::move(c));
    }
    if (max_open_ <= 0 || open_ < max_open_) {
      // The slot is reserved before the lock is let go. With a limit of 1, a second caller sees
      // open_ at 1 and waits instead of opening too; Dropped returns the slot if opening fails.
      open_++;
      in_use_++;
      finish_wait();
      lock.unlock();
      Result<std::unique_ptr<Conn>> c = Conn::Open(cfg_);
      if (!c) {
        Dropped();
        return Fail(c.error());
      }
      return Lease(shared_from_this(), std::move(*c));
    }
    if (!waited) {
      waited = true;
      wait_count_++;
      wait_start = Now();
      if (ctx.CanEnd()) {
        lock.unlock();
        reg = ctx.OnDone([this] {
          std::lock_guard l(mu_);
          cv_.notify_all();
        });
        lock.lock();
        // A connection may have come back or the context ended while the lock was free, so the
        // conditions are checked again before sleeping.
        continue;
      }
    }
    cv_.wait(lock);
  }
}

void Pool::Put(std::unique_ptr<Conn> conn) {
  std::unique_ptr<Conn> to_close;
  bool arm = false;
  {
    std::lock_guard lock(mu_);
    in_use_--;
    if (closed_ || static_cast<int>(idle_.size()) >= max_idle_) {
      open_--;
      to_close = std::move(conn);
    } else {
      idle_.push_back(Idle{std::move(conn), Now()});
      // One timer is enough: the front of the queue has been idle longest, and PruneIdle rearms
      // for the rest.
      arm = idle_timeout_ > Duration(0) && !prune_timer_.Armed();
    }
    cv_.notify_all();
  }
  if (to_close) (void)to_close->Close();
  if (arm) {
    // A weak pointer keeps a pending timer from holding the pool alive.
    std::weak_ptr<Pool> weak = weak_from_this();
    Duration d;
    {
      std::lock_guard lock(mu_);
      d = idle_timeout_;
    }
    Timer t = AfterFunc(d, [weak] {
      if (auto p = weak.lock()) p->PruneIdle();
    });
    std::lock_guard lock(mu_);
    prune_timer_ = std::move(t);
  }
}

void Pool::Dropped() {
  std::lock_guard lock(mu_);
  open_--;
  in_use_--;
  cv_.notify_all();
}

void Pool::PruneIdle() {
  std::vector<std::unique_ptr<Conn>> expired;
  bool rearm = false;
  Duration next{0};
  {
    std::lock_guard lock(mu_);
    prune_timer_ = Timer();
    Time now = Now();
    while (!idle_.empty() && now - idle_.front().since >= idle_timeout_) {
      expired.push_back(std::move(idle_.front().conn));
      idle_.pop_front();
      open_--;
    }
    if (!idle_.empty() && idle_timeout_ > Duration(0)) {
      rearm = true;
      // With a timeout of 60 s and a front connection idle for 45 s, the next run comes in 15 s.
      next = idle_timeout_ - (now - idle_.front().since);
    }
    cv_.notify_all();
  }
  for (auto& c : expired) (void)c->Close();
  if (rearm) {
    std::weak_ptr<Pool> weak = weak_from_this();
    Timer t = AfterFunc(next, [weak] {
      if (auto p = weak.lock()) p->PruneIdle();
    });
    std::lock_guard lock(mu_);
    prune_timer_ = std::move(t);
  }
}

PoolStats Pool::Stats() {
  std::lock_guard lock(mu_);
  return PoolStats{open_, in_use_, static_cast<int64_t>(idle_.size()), wait_count_, wait_duration_};
}

// Connections still leased stay counted in open_ until Put sees closed_ and closes them. One
// failed close does not stop the others; the errors are joined.
Status Pool::Close() {
  std::deque<Idle> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int64_t>(idle.size());
    cv_.notify_all();
  }
  prune_timer_.Stop();
  std::vector<Error> errs;
  for (auto& i : idle) {
    if (Status s = i.conn->Close(); !s) errs.push_back(s.error());
  }
  if (Error e = Join(std::move(errs))) return Fail(e);
  return Ok();
}

// The lease ends with the call, so a BEGIN sent this way is rolled back on return and does not
// reach the next call.
Result<ExecResult> Pool::ExecContext(const Context& ctx, std::string_view sql, const Args& args) {
  Lease l = TRY(Acquire(ctx));
  return l->Exec(ctx, sql, args);
}

Result<Rows> Pool::QueryContext(const Context& ctx, std::string_view sql, const Args& args) {
  Lease l = TRY(Acquire(ctx));
  Conn* c = &l.conn();
  // The returned rows still need the connection, so the lease lives in their callback. Rows left
  // open keep a connection in use.
  auto held = std::make_shared<Lease>(std::move(l));
  return c->Query(ctx, sql, args, [held] { held->Release(); });
}

}  // namespace quillmere::sqlitedb
