/*
 * Checks the system report from folder sizes to JSON, along with the build text and the lookup of
 * an existing folder. The fixture tests lay out a tree under a temporary root, build a Service
 * from paths and callbacks, and compare the ToJSON form of MakeReport with exact values. Some call
 * MakeReport twice on one Service, since what it keeps between reports is part of what they check.
 */
#include "system/system.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

namespace quillmere::system {
namespace {

namespace fs = std::filesystem;

class SystemReport : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes running at the same time out of each
    // other's folders.
    root = fs::temp_directory_path() / ("sysreport-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }
  // Creates the missing parents first, because ofstream does not make directories. The temporary
  // stream closes at the end of its statement, so all n bytes are written out before a report
  // measures them.
  void Write(const fs::path& p, size_t n) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << std::string(n, 'x');
  }
  fs::path root;
};

TEST(BuildText, CommitAndDate) {
  // The commit is cut to seven characters, while a shorter one such as "abc" stays whole. A date
  // keeps its leading dot even without a commit.
  EXPECT_EQ(BuildText("0123456789abcdef", ""), "0123456");
  EXPECT_EQ(BuildText("abc", "2026-12-17"), "abc \u00b7 2026-12-17");
  EXPECT_EQ(BuildText("", "2026-12-17"), "\u00b7 2026-12-17");
  EXPECT_EQ(BuildText("", ""), "");
}

// The sizes differ so that a wrong sum shows where it came from: if data also counted the folders
// nested in it, it would read 1000 + 200 + 30 + 4000 + 50 = 5280.
TEST_F(SystemReport, StorageRowsCountEachFolderOnceAndAreCachedForAMinute) {
  std::string data = root / "data";
  Write(root / "data" / "quillmere.db", 1000);
  Write(root / "data" / "cache" / "artwork" / "a.jpg", 200);
  Write(root / "data" / "cache" / "subtitles" / "s.vtt", 30);
  Write(root / "data" / "transcode" / "seg.ts", 4000);
  Write(root / "data" / "downloads" / "part", 50);
  fs::create_symlink("/etc", root / "data" / "link");  // not followed
  Service svc({.data_dir = data,
               .cache_dir = data + "/cache",
               .transcode_dir = data + "/transcode",
               .ffmpeg_path = "",
               .engine_version = nullptr,
               .db_version = nullptr,
               .can_encode = nullptr,
               .hardware_encoder = nullptr,
               .started = Time{}});
  auto json = ToJSON(svc.MakeReport(Context()));
  auto& st = json["storage"];
  ASSERT_EQ(st.size(), 5u);
  std::vector<std::pair<std::string, int64_t>> want = {
      {"data", 1000}, {"artwork", 200}, {"subtitles", 30}, {"transcode", 4000}, {"downloads", 50}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(st[i]["id"], want[i].first);
    EXPECT_EQ(st[i]["used_bytes"], want[i].second) << want[i].first;
    EXPECT_TRUE(st[i].contains("free_bytes"));
    // A key holding null also passes contains, so this asks only that the field is present; the
    // data row's quota is null.
    EXPECT_TRUE(st[i].contains("quota_bytes"));
  }
  EXPECT_EQ(st[2]["quota_bytes"], int64_t{1073741824});
  EXPECT_TRUE(st[0]["quota_bytes"].is_null());
  EXPECT_EQ(st[0]["label"], "Base de données et réglages");
  EXPECT_TRUE(json["accel"].is_array() && json["accel"].empty());
  // An empty ffmpeg_path gives "missing", with neither a path nor a version key.
  EXPECT_EQ(json["engine"], nlohmann::ordered_json({{"name", "FFmpeg"}, {"state", "missing"}}));
  EXPECT_EQ(json["encoding"]["software"], "no_engine");
  EXPECT_EQ(json["database"]["state"], "ok");
  std::vector<std::string> keys;
  for (auto& [k, _] : json.items()) keys.push_back(k);
  // Comparing vectors pins the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "build", "uptime_ms", "os", "arch", "cpus", "toolchain",
                                            "engine", "database", "encoding", "accel", "storage"}));

  // Within the minute the sizes are the kept ones.
  Write(root / "data" / "more", 5);
  // A new measurement would give 1005, as the added file lies directly in data.
  EXPECT_EQ(ToJSON(svc.MakeReport(Context()))["storage"][0]["used_bytes"], 1000);
}

TEST_F(SystemReport, MissingFolderMeasuresZeroWithItsParentsSpace) {
  std::string data = root / "data";
  fs::create_directories(data);
  Service svc({.data_dir = data,
               .cache_dir = data + "/nothing/cache",
               .transcode_dir = data + "/tc",
               .ffmpeg_path = "",
               .engine_version = nullptr,
               .db_version = nullptr,
               .can_encode = nullptr,
               .hardware_encoder = nullptr,
               .started = Time{}});
  auto st = ToJSON(svc.MakeReport(Context()))["storage"];
  EXPECT_EQ(st[1]["used_bytes"], 0);
  EXPECT_TRUE(st[1].contains("total_bytes"));
  // Three levels are missing here, so the search climbs past artwork, cache and nothing before it
  // reaches data.
  EXPECT_EQ(Existing(data + "/nothing/cache/artwork"), data);
}

TEST_F(SystemReport, EngineBrokenOnceStaysBrokenAndDatabaseDown) {
  std::atomic<int> calls{0};
  // The callback captures this by reference, so changing it later alters what a second call would
  // return.
  bool answer = false;
  Service svc({.data_dir = root.string(),
               .cache_dir = root.string() + "/c",
               .transcode_dir = root.string() + "/t",
               .ffmpeg_path = "/usr/bin/ffmpeg",
               .engine_version =
                   [&](const Context&) -> Result<std::string> {
                     ++calls;
                     if (!answer) return Fail(Error::New("ffmpeg: down"));
                     return std::string("6.0");
                   },
               .db_version = [](const Context&) { return std::make_pair(std::string("3.53.2"), Error::New("db: gone")); },
               .can_encode = [] { return true; },
               .hardware_encoder = [] { return std::string("h264_vaapi"); },
               .started = Time{}});
  auto j = ToJSON(svc.MakeReport(Context()));
  EXPECT_EQ(j["engine"], nlohmann::ordered_json({{"name", "FFmpeg"}, {"state", "broken"}, {"path", "/usr/bin/ffmpeg"}}));
  answer = true;
  j = ToJSON(svc.MakeReport(Context()));
  EXPECT_EQ(j["engine"]["state"], "broken");
  // By now the callback would succeed with "6.0"; a single call shows that the second report
  // reused the first failure.
  EXPECT_EQ(calls, 1);
  // The version is still reported when the callback returns an error beside it; the error only
  // turns the state to "down".
  EXPECT_EQ(j["database"], nlohmann::ordered_json({{"name", "SQLite"}, {"version", "3.53.2"}, {"state", "down"}}));
  EXPECT_EQ(j["encoding"], nlohmann::ordered_json({{"software", "available"}, {"hardware", "h264_vaapi"}}));
}

}  // namespace
}  // namespace quillmere::system
