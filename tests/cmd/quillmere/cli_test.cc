/*
 * Drives the command line in process: arguments go to Run, and an environment file goes to
 * EnvWithFile and ConfigCheck, with string streams standing in for the terminal. Each check looks
 * at three things together: the exit status, the normal output and the error output. The file
 * tests share a fixture whose folder lives for one test, so a file written by one is not seen by
 * the next.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/quillmere/commands.h"

namespace quillmere::cmd {
namespace {

struct Outcome {
  int status;
  std::string out, err;
};

Outcome RunArgs(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int status = Run(args, out, err);
  return {status, out.str(), err.str()};
}

TEST(CommandLineTest, UsageStreamsAndStatuses) {
  const std::string usage(UsageText());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // Usage that was asked for goes to out with status 0; the same text after a mistake goes to err
  // with status 2. An unknown command is quoted exactly as typed, followed by an empty line and
  // the usage.
  const Case cases[] = {
      {{}, 2, "", usage},
      {{"help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"--help"}, 0, usage, ""},
      {{"config"}, 2, "", usage},
      {{"config", "check", "extra"}, 2, "", usage},
      {{"Serve"}, 2, "", "unknown command \"Serve\"\n\n" + usage},
  };
  for (const auto& c : cases) {
    Outcome o = RunArgs(c.args);
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(o.status, c.status) << name;
    EXPECT_EQ(o.out, c.out) << name;
    EXPECT_EQ(o.err, c.err) << name;
  }
  // Extra arguments are ignored here, while "config check extra" above is refused.
  Outcome v = RunArgs({"version", "ignored", "args"});
  EXPECT_EQ(v.status, 0);
  EXPECT_NE(v.out.find("\"version\""), std::string::npos) << v.out;
}

class EnvFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps simultaneous runs of this binary apart, and the test name keeps its
    // tests apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("qm-cli-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& text) {
    std::string p = (dir_ / "quillmere.env").string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is returned.
    std::ofstream(p) << text;
    return p;
  }

  std::filesystem::path dir_;
};

TEST_F(EnvFileTest, FileFormat) {
  // Blanks around names and values are dropped, and the first "=" splits the line, so EQ keeps
  // "a=b=c". MIXED shows that the quotes at the two ends need not match. The comment line contains
  // "=" yet sets nothing.
  const std::string path = Write(
      "# a comment = ignored\n"
      "  SPACED   =   value with spaces  \n"
      "DQ=\"double\"\n"
      "SQ='single'\n"
      "MIXED=\"mixed'\n"
      "EMPTY=\"\"\n"
      "NOEQUALS\n"
      "EQ=a=b=c\n"
      "SHADOWED=from-file\n");
  config::Lookup base = [](std::string_view name) -> config::LookupResult {
    if (name == "SHADOWED") return {"", true};  // exported empty: wins over the file
    return {};
  };
  config::Lookup lookup = EnvWithFile(base, path);
  struct Case {
    const char* name;
    bool set;
    const char* value;
  };
  const Case cases[] = {
      {"SPACED", true, "value with spaces"}, {"DQ", true, "double"}, {"SQ", true, "single"},
      {"MIXED", true, "mixed"},              {"EMPTY", true, ""},    {"NOEQUALS", false, ""},
      {"EQ", true, "a=b=c"},                 {"SHADOWED", true, ""}, {"# a comment", false, ""},
      {"ABSENT", false, ""},
  };
  for (const auto& c : cases) {
    config::LookupResult r = lookup(c.name);
    EXPECT_EQ(r.set, c.set) << c.name;
    EXPECT_EQ(r.value, c.value) << c.name;
  }
  // A missing file is no file at all.
  EXPECT_FALSE(EnvWithFile(base, (dir_ / "absent.env").string())("DQ").set);
}

TEST_F(EnvFileTest, ConfigCheckPrintsSortedPaddedKeys) {
  const std::string path = Write("QUILLMERE_SETUP_TOKEN=do-not-show-this-token\nQUILLMERE_ADMIN_ADDR=127.0.0.1:9100\n");
  std::ostringstream out, err;
  ASSERT_EQ(ConfigCheck(out, err, path), 0) << err.str();
  std::istringstream lines(out.str());
  std::string line, previous;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    const std::string key = line.substr(0, line.find(' '));
    // Strictly less, so a repeated key fails as well as one out of order.
    EXPECT_LT(previous, key);
    previous = key;
    // Values start at column 18: "admin_addr" has 10 characters and is followed by 8 spaces. A key
    // of 17 or more gets exactly one space.
    if (key.size() < 17) {
      EXPECT_EQ(line[17], ' ') << line;
    } else {
      EXPECT_EQ(line.substr(key.size(), 2).find_first_not_of(' '), 1u) << line;
    }
  }
  // Changes whenever a printed setting is added or removed.
  EXPECT_EQ(count, 22);
  EXPECT_NE(out.str().find("admin_addr        127.0.0.1:9100\n"), std::string::npos) << out.str();
  EXPECT_EQ(out.str().find("do-not-show"), std::string::npos);
}

TEST_F(EnvFileTest, ThreeBadVariablesGiveOneThreeLineError) {
  const std::string path =
      Write("QUILLMERE_HTTP_ADDR=nope\nQUILLMERE_LOG_FORMAT=xml\nQUILLMERE_SHUTDOWN_TIMEOUT=0\n");
  std::ostringstream out, err;
  EXPECT_EQ(ConfigCheck(out, err, path), 2);
  EXPECT_EQ(out.str(), "");
  const std::string e = err.str();
  ASSERT_EQ(e.rfind("invalid configuration:\n", 0), 0u) << e;
  // The heading and one line for each bad variable make four newlines, so checking must not stop
  // at the first bad value.
  EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), 4) << e;
}

}  // namespace
}  // namespace quillmere::cmd
