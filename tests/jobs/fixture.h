// A queue over a migrated database with a clock the test moves and a fixed jitter.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "dbgen/jobs.h"
#include "events/bus.h"
#include "jobs/queue.h"
#include "sqlitedb/sqlitedb.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"

namespace quillmere::jobs {

// 2026-01-01T00:00:00Z, a whole second.
inline const Time kT0 = FromUnixMilli(1767225600000);

// Every queue built by NewQueue shares this fixture's database, bus and clock, so a second one can
// stand in for a restarted or separate process.
class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::OpenMigrated(ctx_, tmp_.Join("quillmere.db"));
    queue_ = NewQueue();
  }
  // The clock and jitter callbacks capture the fixture, so the queue goes first, while the members
  // they read still exist.
  void TearDown() override { queue_.reset(); }

  std::shared_ptr<Queue> NewQueue(QueueOptions opts = {}) {
    // Only a missing clock is filled in. The bus, meters and jitter are overwritten whatever the
    // caller passed.
    if (!opts.now) {
      opts.now = [this] {
        std::lock_guard lock(clock_mu_);
        return now_;
      };
    }
    opts.bus = bus_;
    opts.meter_provider = meters_;
    // The jitter draws `jitter_` (a fraction of its range, in thousandths).
    opts.rand = [this](int64_t n) { return n * jitter_.load() / 1000; };
    return Queue::New(*db_, std::move(opts)).value();
  }
  void Advance(Duration d) {
    std::lock_guard lock(clock_mu_);
    now_ += d;
  }
  Time Clock() {
    std::lock_guard lock(clock_mu_);
    return now_;
  }

  Job Enqueue(EnqueueRequest req) { return queue_->Enqueue(ctx_, std::move(req)).value().job; }
  Job Get(const id::ID& id) { return queue_->Get(ctx_, id).value(); }
  std::vector<Lease> Claim(std::vector<std::string> types, int n, std::string worker = "w1") {
    return queue_->Claim(ctx_, {worker, "local"}, types, n).value();
  }
  std::vector<dbgen::JobAttempt> AttemptRows(const id::ID& id) {
    return dbgen::ListJobAttempts(ctx_, db_->Reader(), id.Bytes()).value();
  }
  // The events published since the last call.
  std::vector<events::Event> Events() {
    // Draining is destructive, so tests also call this just to discard events from earlier steps.
    std::vector<events::Event> out;
    while (auto ev = sub_->TryNext()) out.push_back(std::move(*ev));
    return out;
  }

  testing::TempDir tmp_;
  Context ctx_;
  std::unique_ptr<sqlitedb::DB> db_;
  std::shared_ptr<events::Bus> bus_ = events::NewBus();
  std::shared_ptr<telemetry::MeterProvider> meters_ = telemetry::MeterProvider::New();
  // Subscribed during construction, before SetUp builds the queue, so the first event is not
  // missed. It must stay declared after `bus_`, which its initializer uses.
  std::shared_ptr<events::Subscription> sub_ = bus_->Subscribe(0).sub;
  std::mutex clock_mu_;
  Time now_ = kT0;
  std::atomic<int64_t> jitter_ = 0;
  std::shared_ptr<Queue> queue_;
};

}  // namespace quillmere::jobs
