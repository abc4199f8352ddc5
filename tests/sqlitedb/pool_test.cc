#include <gtest/gtest.h>

#include <thread>

#include "sqlitedb/sqlitedb.h"
#include "testing/tempdir.h"

namespace quillmere::sqlitedb {
namespace {

TEST(SqlitedbPool, LimitsWaitsAndIdleClosing) {
  testing::TempDir tmp;
  Context ctx;
  auto pool = Pool::New(DSN(tmp.Join("p.db"), false, std::chrono::seconds(1))).value();
  pool->SetMaxOpen(2);
  pool->SetMaxIdle(1);
  Lease a = pool->Acquire(ctx).value();
  Lease b = pool->Acquire(ctx).value();
  EXPECT_EQ(pool->Stats().in_use, 2);

  // A third caller waits under its context and gives up when it ends.
  auto [short_ctx, cancel] = WithTimeout(ctx, std::chrono::milliseconds(20));
  Result<Lease> c = pool->Acquire(short_ctx);
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), kDeadlineExceeded));
  EXPECT_EQ(pool->Stats().wait_count, 1);

  // A waiter gets the connection that another gives back.
  std::thread giver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    a.Release();
  });
  Lease d = pool->Acquire(ctx).value();
  giver.join();
  EXPECT_EQ(pool->Stats().wait_count, 2);
  EXPECT_EQ(pool->Stats().open, 2);

  // Given back beyond the idle limit, a connection is closed.
  b.Release();
  d.Release();
  PoolStats s = pool->Stats();
  EXPECT_EQ(s.in_use, 0);
  EXPECT_EQ(s.idle, 1);
  EXPECT_EQ(s.open, 1);

  // Idle connections are closed after the idle time.
  pool->SetIdleTimeout(std::chrono::milliseconds(10));
  Lease e = pool->Acquire(ctx).value();
  e.Release();
  for (int i = 0; i < 500 && pool->Stats().open > 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(pool->Stats().open, 0);

  ASSERT_TRUE(pool->Close());
  EXPECT_TRUE(Is(pool->Acquire(ctx).error(), kErrClosed));
}

TEST(SqlitedbPool, ConnectionGoesBackWithoutAnOpenTransaction) {
  testing::TempDir tmp;
  Context ctx;
  auto pool = Pool::New(DSN(tmp.Join("p.db"), false, std::chrono::seconds(1))).value();
  pool->SetMaxOpen(1);
  {
    Lease l = pool->Acquire(ctx).value();
    ASSERT_TRUE(l->ExecScript(ctx, "CREATE TABLE t (a INTEGER); BEGIN IMMEDIATE; INSERT INTO t VALUES (1);"));
  }
  Lease l = pool->Acquire(ctx).value();
  EXPECT_FALSE(l->InTransaction());
  EXPECT_TRUE(l->ExecScript(ctx, "BEGIN IMMEDIATE; COMMIT;"));
}

}  // namespace
}  // namespace quillmere::sqlitedb
