// The test-only program graphcheck, run as a person would run it on a file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/process.h"

namespace quillmere {
namespace {

struct Outcome {
  int code;
  std::string out;
};

class GraphCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("graphcheck-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string File(const std::string& content) {
    std::string path = (dir_ / ("g" + std::to_string(n_++) + ".json")).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  Outcome Check(std::vector<std::string> args) {
    Command cmd;
    cmd.path = QM_BINARY_DIR "/tests/tools/graphcheck";
    cmd.args = {cmd.path};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    Context ctx;
    Result<Collected> c = Collect(ctx, cmd, 4 << 20);
    EXPECT_TRUE(c.has_value());
    if (!c) return {-1, ""};
    return {c->status.code, c->out};
  }

  std::filesystem::path dir_;
  int n_ = 0;
};

TEST_F(GraphCheck, PrintsTheGraphBack) {
  Outcome r = Check({File(R"({"nodes": [{"id": "a", "card": "log.write", "at": [480.0, 0]}], "format": 1, "links": []})")});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, R"({
  "format": 1,
  "nodes": [
    {
      "id": "a",
      "card": "log.write",
      "at": [
        480,
        0
      ]
    }
  ],
  "links": []
}
)");
}

TEST_F(GraphCheck, ReadsExactlyOneMebibyte) {
  std::string doc = R"({"format": 1})";
  std::string exact = doc + std::string((1 << 20) - doc.size(), ' ');
  EXPECT_EQ(Check({File(exact)}).code, 0);
  Outcome over = Check({File(exact + " ")});
  EXPECT_EQ(over.code, 1);
  EXPECT_EQ(over.out, R"({"error":{"code":"too_large","message":"graph.json over 1048576 bytes"}})"
                      "\n");
}

TEST_F(GraphCheck, RefusesDeepNestingWithoutCrashing) {
  constexpr int kLevels = 500000;
  std::string doc = R"({"format": 1, "nodes": [{"id": "a", "values": {"x": )" + std::string(kLevels, '[') +
                    std::string(kLevels, ']') + "}}]}";
  Outcome r = Check({File(doc)});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.out.starts_with(R"({"error":{"code":"syntax","message":"graph.json is not a JSON object: )")) << r.out;
}

TEST_F(GraphCheck, UsageAndUnreadableFiles) {
  EXPECT_EQ(Check({}).code, 2);
  EXPECT_EQ(Check({"a", "b"}).code, 2);
  EXPECT_EQ(Check({"-nope", File("{}")}).code, 2);
  Outcome missing = Check({(dir_ / "missing.json").string()});
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(missing.out.starts_with(R"({"error":{"code":"syntax")")) << missing.out;
}

}  // namespace
}  // namespace quillmere
