/*
 * Checks the building blocks of the application, from the names it gives itself to its admin pages
 * and task group, and then whole runs of it. The tests share no state: each passes in its own
 * values, functions or configuration. The admin handler is called directly with a response
 * recorder, so no port is opened for it. Whole runs start from a configuration loaded with a
 * lookup that finds nothing, altered only where the test needs it, and end by a cancellation from
 * another thread or by a role that fails. Where the log is part of the behaviour, it is captured
 * in a string stream.
 */
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/app.h"
#include "app/internal.h"
#include "base/http/http.h"
#include "platform/telemetry/setup.h"

namespace quillmere::app {
namespace {

// The name is trimmed and cut at its first dot, and its case is kept. Only the exact lengths 12
// and 64 in lowercase hexadecimal are refused, so 13 such characters still pass as a name.
TEST(MachineName, ContainerNamesAndDomains) {
  struct Case {
    std::string host, want;
  } cases[] = {
      {"nas", "nas"},
      {"Web-Server.example.org", "Web-Server"},
      {" box \n", "box"},
      {"0123456789ab", ""},                          // 12 lowercase hex: a container's name
      {std::string(64, 'f'), ""},                    // 64 lowercase hex
      {"0123456789AB", "0123456789AB"},              // uppercase hex is a real name
      {"0123456789abc", "0123456789abc"},            // 13 characters
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MachineNameOf(c.host), c.want) << c.host;
}

// A stored name wins. An empty one and a failed read both fall back to the machine's name, and
// without a reader or a machine name the plain product name is left.
TEST(ServerName, StoredThenMachineThenPlain) {
  EXPECT_EQ(ServerName([] { return Result<std::string>("Salon"); }, "nas"), "Salon");
  EXPECT_EQ(ServerName([] { return Result<std::string>(""); }, "nas"), "Quillmere (nas)");
  EXPECT_EQ(ServerName([]() -> Result<std::string> { return Fail(Error::New("db: gone")); }, "nas"), "Quillmere (nas)");
  EXPECT_EQ(ServerName(nullptr, ""), "Quillmere");
}

TEST(DiscoveryRecords, InstanceCutAtACharacterBoundary) {
  // 68 + 2 = 70 bytes. The limit is 63, the longest label DNS allows, and here the cut falls among
  // the plain letters.
  std::string name = std::string(68, 'a') + "\u00e9";  // 70 bytes ending in a 2-byte character
  DiscoveryRecords r = MakeDiscoveryRecords(name, "Web-Server", 8096);
  EXPECT_EQ(r.instance, std::string(63, 'a'));
  EXPECT_EQ(r.host, "quillmere-web-server");
  EXPECT_EQ(r.port, 8096);
  // 62 + 2 = 64 bytes: a cut at 63 would keep the first half of the é, so the name goes back to
  // 62.
  std::string short_name = std::string(62, 'a') + "\u00e9";  // 64 bytes: the é goes whole
  EXPECT_EQ(MakeDiscoveryRecords(short_name, "", 1).instance, std::string(62, 'a'));
  EXPECT_EQ(MakeDiscoveryRecords("x", "", 1).host, "quillmere");
}

// An address without a host listens on every interface and so is not loopback; a socket path is
// not a host and port at all.
TEST(IsLoopbackAddr, Addresses) {
  EXPECT_TRUE(IsLoopbackAddr("127.0.0.1:9100"));
  EXPECT_TRUE(IsLoopbackAddr("[::1]:9100"));
  EXPECT_FALSE(IsLoopbackAddr("0.0.0.0:9100"));
  EXPECT_FALSE(IsLoopbackAddr(":9100"));
  EXPECT_FALSE(IsLoopbackAddr("192.168.1.2:9100"));
  EXPECT_FALSE(IsLoopbackAddr("/run/admin.sock"));
}

TEST(KeepMemoryPrivate, ProcessIsNotDumpable) {
  // The statement runs in a child process, so the change does not touch the test program itself.
  // The child reports through its exit status: 0 if the kernel says it is not dumpable, 1
  // otherwise.
  EXPECT_EXIT(
      {
        KeepMemoryPrivate(logging::Logger());
        std::_Exit(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(AdminHandler, MetricsAndDebugPages) {
  auto tel = telemetry::Setup(Context(), "9.9.9", {"api"}, "", logging::Logger());
  ASSERT_TRUE(tel);
  http::Handler h = AdminHandler(*tel);
  // Sends each request through the handler in memory and returns the status with the body.
  auto get = [&](std::string path) {
    http::ResponseRecorder w;
    http::Request r = http::NewRequest("GET", path);
    h(w, r);
    return std::make_pair(w.status(), w.body());
  };
  auto [ms, metrics] = get("/metrics");
  EXPECT_EQ(ms, 200);
  EXPECT_NE(metrics.find("quillmere_build_info{version=\"9.9.9\"} 1"), std::string::npos);
  auto [is, index] = get("/debug/pprof/");
  EXPECT_EQ(is, 200);
  EXPECT_NE(index.find("threads"), std::string::npos);
  auto [ts, threads] = get("/debug/pprof/threads");
  EXPECT_EQ(ts, 200);
  EXPECT_NE(threads.find("threads: "), std::string::npos);
  // On Linux the main thread's id equals the process id, so it must be in the list.
  EXPECT_NE(threads.find(std::to_string(getpid())), std::string::npos) << threads;
  auto [hs, heap] = get("/debug/pprof/heap");
  EXPECT_EQ(hs, 200);
  EXPECT_NE(heap.find("VmRSS:"), std::string::npos);
  auto [cs, cmdline] = get("/debug/pprof/cmdline");
  EXPECT_EQ(cs, 200);
  EXPECT_NE(cmdline.find("app_test"), std::string::npos);
  // A profile page that is known but not offered answers 501, whereas an unknown name answers 404.
  EXPECT_EQ(get("/debug/pprof/profile").first, 501);
  EXPECT_EQ(get("/debug/pprof/nothing").first, 404);
  http::ResponseRecorder w;
  http::Request post = http::NewRequest("POST", "/metrics");
  h(w, post);
  EXPECT_EQ(w.status(), 405);
  ASSERT_TRUE((*tel)->Shutdown(Context()));
}

TEST(Tasks, EveryTaskIsJoinedBeforeWaitReturns) {
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<int> finished{0};
  {
    Tasks tasks{logging::Logger()};
    for (int i = 0; i < 5; ++i) {
      tasks.Go(ctx, "t" + std::to_string(i), [&](const Context& c) {
        // Holds the task until the cancellation. The pause after it means that a Wait returning at
        // the cancellation itself would find fewer than 6 finished: five of these tasks and the
        // short one.
        c.Wait();
        std::this_thread::sleep_for(milliseconds(20));  // a last step after the end of the run
        ++finished;
      });
    }
    tasks.Go(ctx, "short", [&](const Context&) { ++finished; });
    cancel();
    tasks.Wait(seconds(10));
    EXPECT_EQ(finished, 6);
    EXPECT_EQ(tasks.Running(), 0u);
  }
}

TEST(Tasks, SlowTaskIsNamedAndStillAwaited) {
  std::ostringstream out;
  logging::Logger log = logging::NewWith(logging::StreamSink(out), "text", nullptr, nullptr);
  std::atomic<bool> done{false};
  Tasks tasks{log};
  tasks.Go(Context(), "slow-pass", [&](const Context&) {
    std::this_thread::sleep_for(milliseconds(200));
    done = true;
  });
  // The limit of 10 ms passes long before the task's 200 ms are over. It only decides when the
  // task is named in the log; Wait still returns after the task has ended, so done is true.
  tasks.Wait(milliseconds(10));
  EXPECT_TRUE(done);
  EXPECT_NE(out.str().find("slow-pass"), std::string::npos) << out.str();
}

// Roles without api: no database, no HTTP, both idle, a cancellation ends the run cleanly.
TEST(Run, WorkerAndScannerWithoutAPIIdleAndStopClean) {
  config::Config cfg = *config::Load([](std::string_view) { return config::LookupResult{}; });
  cfg.roles = {"worker", "scanner"};
  // Neither role may touch the data directory; the last check of this test shows that it was not
  // created.
  cfg.data_dir = "/nonexistent/never-created";
  std::ostringstream out;
  logging::Logger log = logging::NewWith(logging::StreamSink(out), "text", nullptr, nullptr);
  auto [ctx, cancel] = WithCancel(Context());
  // Run blocks this thread until its context ends, so the cancellation comes from another.
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(100));
    cancel();
  });
  Status s = app::Run(ctx, cfg, log);
  stopper.join();
  EXPECT_TRUE(s) << s.error().Message();
  std::string text = out.str();
  EXPECT_NE(text.find("worker role without the api role"), std::string::npos) << text;
  EXPECT_NE(text.find("msg=\"role started, no handler registered\" role=worker"), std::string::npos) << text;
  EXPECT_NE(text.find("msg=\"role stopped\" role=scanner"), std::string::npos) << text;
  EXPECT_NE(text.find("quillmere stopped"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(cfg.data_dir));
}

TEST(Run, AFailingRoleEndsTheRunWithItsName) {
  config::Config cfg = *config::Load([](std::string_view) { return config::LookupResult{}; });
  cfg.roles = {"scanner"};
  // 256 is out of range for a part of an IPv4 address, so listening fails on any machine, whatever
  // ports are free.
  cfg.admin_addr = "256.0.0.1:1";  // cannot listen
  // Nothing cancels this context: the run returns only because the failing role ends it.
  Status s = app::Run(Context(), cfg, logging::Logger());
  ASSERT_FALSE(s);
  // Compares the beginning only, since the reason after it comes from the system.
  EXPECT_EQ(s.error().Message().rfind("role admin: admin listen 256.0.0.1:1: ", 0), 0u) << s.error().Message();
}

}  // namespace
}  // namespace quillmere::app

namespace quillmere::app {
namespace {

TEST(EngineGate, ClearsOnlyTheOldTool) {
  // A writable array, because mkdtemp puts the chosen name in place of the X characters.
  char tmpl[] = "/tmp/qmtest-gate-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string old = std::string(tmpl) + "/ffmpeg";
  {
    std::ofstream(old) << "#!/bin/sh\necho 'ffmpeg version 4.4.2 Copyright'\n";
  }
  chmod(old.c_str(), 0755);
  config::Config cfg;
  cfg.ffmpeg_path = old;
  cfg.ffprobe_path = std::string(tmpl) + "/missing-ffprobe";  // cannot be run: kept
  std::ostringstream out;
  logging::Logger log = logging::NewWith(logging::StreamSink(out), "json", nullptr, nullptr);
  config::Config gated = WithoutOldEngines(Context(), log, cfg);
  // Only the tool that reported an old version loses its path. The one that cannot be run gives no
  // version to judge by and keeps its own.
  EXPECT_EQ(gated.ffmpeg_path, "");
  EXPECT_EQ(gated.ffprobe_path, cfg.ffprobe_path);
  // The program says 4.4.2; the log holds major and minor only.
  EXPECT_NE(out.str().find("\"version\":\"4.4\""), std::string::npos) << out.str();
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace quillmere::app
