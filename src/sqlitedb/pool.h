// A pool of connections on one connection string: limits on open and idle connections,
// idle connections closed after a time, callers waiting for a free connection under their
// context, and the counts of connections in use and of waits.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "base/timer.h"
#include "sqlitedb/conn.h"

namespace quillmere::sqlitedb {

struct PoolStats {
  int64_t open = 0;        // connections open (in use and idle)
  int64_t in_use = 0;      // connections handed out
  int64_t idle = 0;        // connections kept for the next caller
  int64_t wait_count = 0;  // times a caller had to wait for a free connection
  Duration wait_duration{0};
};

class Pool;

// One connection taken from a pool; given back when released or destroyed.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&& o) noexcept {
    Release();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
    return *this;
  }
  ~Lease() { Release(); }

  Conn& conn() { return *conn_; }
  Conn* operator->() { return conn_.get(); }
  explicit operator bool() const { return conn_ != nullptr; }
  // Gives the connection back (a transaction left open is rolled back first).
  void Release();
  // Closes the connection instead of giving it back.
  Status Discard();

 private:
  friend class Pool;
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn) : pool_(std::move(pool)), conn_(std::move(conn)) {}
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
};

class Pool : public DBTX, public std::enable_shared_from_this<Pool> {
 public:
  // A pool on the connection string; no connection is opened yet.
  static Result<std::shared_ptr<Pool>> New(std::string_view dsn);
  ~Pool() override;

  // 0 or less: no limit.
  void SetMaxOpen(int n);
  // Connections kept idle; 0 or less keeps none.
  void SetMaxIdle(int n);
  // Idle connections are closed after this time; 0 keeps them.
  void SetIdleTimeout(Duration d);

  // Takes a connection, opening one when the limit allows, otherwise waiting for one
  // under the context.
  Result<Lease> Acquire(const Context& ctx);
  PoolStats Stats();
  const ConnConfig& Config() const { return cfg_; }
  // Closes the idle connections now and the others when they are given back; every later
  // Acquire fails with kErrClosed.
  Status Close();

  Result<ExecResult> ExecContext(const Context& ctx, std::string_view sql, const Args& args = {}) override;
  Result<Rows> QueryContext(const Context& ctx, std::string_view sql, const Args& args = {}) override;

 private:
  friend class Lease;
  explicit Pool(ConnConfig cfg) : cfg_(std::move(cfg)) {}
  void Put(std::unique_ptr<Conn> conn);
  void Dropped();
  void PruneIdle();

  struct Idle {
    std::unique_ptr<Conn> conn;
    Time since;
  };
  ConnConfig cfg_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Idle> idle_;  // most recently used at the back
  int max_open_ = 0;
  int max_idle_ = 2;
  Duration idle_timeout_{0};
  int64_t open_ = 0;
  int64_t in_use_ = 0;
  int64_t wait_count_ = 0;
  Duration wait_duration_{0};
  bool closed_ = false;
  Timer prune_timer_;
};

}  // namespace quillmere::sqlitedb
