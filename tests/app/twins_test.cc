// The api role's twin forgetting: a catalogue change on the bus marks the twin groupings
// stale, so the next use refreshes them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/internal.h"
#include "catalog/service.h"
#include "catalog/sqlstore/store.h"
#include "events/bus.h"
#include "testing/eventually.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"

namespace quillmere::app {
namespace {

TEST(TwinForgetting, CatalogEventsMakeTheNextUseRefresh) {
  testing::TempDir tmp;
  Context ctx;
  std::unique_ptr<sqlitedb::DB> db = testing::OpenMigrated(ctx, tmp.Join("quillmere.db"));
  auto svc = catalog::NewService(catalog::sqlstore::New(*db),
                                 [](const Context&, const identity::Principal&) -> Result<std::vector<id::ID>> {
                                   return std::vector<id::ID>{};
                                 });
  std::atomic<int> asked{0};
  // The lookup counts its calls and finds no twins, so asked shows how often HiddenTwins went past
  // what it had kept.
  svc->SetTwins([&](const Context&, const std::vector<id::ID>&) -> Result<std::vector<catalog::Twin>> {
    asked++;
    return std::vector<catalog::Twin>{};
  });
  const std::vector<id::ID> libs = {id::New(), id::New()};
  svc->HiddenTwins(ctx, libs, "");
  svc->HiddenTwins(ctx, libs, "");
  EXPECT_EQ(asked.load(), 1);  // kept for a minute

  events::Bus bus;
  auto [run, stop] = WithCancel(ctx);
  std::thread forgetting([&, run = run] { ForgetTwinsOnChange(run, bus, *svc); });
  // An event published before the thread has subscribed might reach nobody, so publishing waits
  // for the subscriber.
  ASSERT_TRUE(testing::Eventually([&] { return bus.Subscribers() == 1; }));
  bus.Publish("catalog", "changed", {{"library_id", "lib_x"}}, events::Audience{});
  // Publish returning does not prove that the event has been handled, so the use is repeated until
  // one of them asks again.
  ASSERT_TRUE(testing::Eventually([&] {
    svc->HiddenTwins(ctx, libs, "");
    return asked.load() == 2;
  }));
  // The thread works on bus and svc by reference: it must be cancelled and joined before svc is
  // destroyed. The database goes last, as the service's store was built on it.
  stop();
  forgetting.join();
  svc.reset();
  (void)db->Close();
}

}  // namespace
}  // namespace quillmere::app
