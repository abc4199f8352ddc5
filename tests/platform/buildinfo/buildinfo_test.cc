/*
 * Checks the build record in two ways. Compose is fed fixed texts and version control records and
 * its JSON compared, then both built programs are run and their output is compared with the record
 * of the test binary itself.
 */
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "platform/buildinfo/buildinfo.h"

namespace quillmere::buildinfo {
namespace {

// Key and value pairs describing an unmodified checkout; a case that needs another state gives its
// own list.
const VCSRecord kCleanRecord = {{"vcs", "git"},
                                {"vcs.revision", "0123456789abcdef0123456789abcdef01234567"},
                                {"vcs.time", "2026-12-01T10:00:00Z"},
                                {"vcs.modified", "false"}};

TEST(BuildInfoTest, Compose) {
  struct Case {
    const char* name;
    BuildTexts texts;
    VCSRecord record;
    std::string want;
  };
  // A set text wins over the record, an empty one is filled from it, and a value still empty is
  // left out. "modified" appears only when true.
  const Case cases[] = {
      {"set texts win over the record",
       {"2.0.0", "abc1234", "2026-12-02", "gcc 12.2.0"},
       kCleanRecord,
       R"({"version":"2.0.0","commit":"abc1234","date":"2026-12-02","toolchain":"gcc 12.2.0"})"},
      {"clean checkout fills commit and date",
       {"1.1.0", "", "", "gcc 12.2.0"},
       kCleanRecord,
       R"({"version":"1.1.0","commit":"0123456789abcdef0123456789abcdef01234567","date":"2026-12-01T10:00:00Z","toolchain":"gcc 12.2.0"})"},
      {"modified tree",
       {"1.1.0", "", "", "gcc 12.2.0"},
       {{"vcs.revision", "ff"}, {"vcs.time", "2026-12-01T10:00:00Z"}, {"vcs.modified", "true"}},
       R"({"version":"1.1.0","commit":"ff","date":"2026-12-01T10:00:00Z","toolchain":"gcc 12.2.0","modified":true})"},
      {"outside version control", {"1.1.0", "", "", "gcc 12.2.0"}, {}, R"({"version":"1.1.0","toolchain":"gcc 12.2.0"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(CompactJSON(Compose(c.texts, c.record)), c.want) << c.name;
}

// Returns the standard output and ignores the exit status. A command that can't start gives an
// empty text, which fails the comparison.
std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The server accepts a launcher only when its record is byte for byte its own, so both
// programs must print the same compact line from the same build.
TEST(BuildInfoTest, EngineAndServerAgree) {
  // The programs must be built before this test runs.
  const std::string engine = RunCommand(QM_BINARY_DIR "/quillmere-engine version");
  EXPECT_EQ(engine, CompactJSON(Get()) + "\n");
  // The server prints the indented form and ignores the extra arguments.
  const std::string server = RunCommand(QM_BINARY_DIR "/quillmere version extra args");
  EXPECT_EQ(server, IndentedJSON(Get()) + "\n");
}

}  // namespace
}  // namespace quillmere::buildinfo
