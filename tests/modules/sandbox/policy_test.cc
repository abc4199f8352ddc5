/*
 * Exercises the policy rules and the command-line parsers without starting a confined process.
 * Validate is driven by a table of policies with the exact message each must give, and Within by
 * pairs of paths. The parsers get whole argument lists, and the tests read back the policy, the
 * program and its arguments.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "modules/sandbox/policy.h"

namespace quillmere::sandbox {
namespace {

TEST(PolicyTest, Validate) {
  struct Case {
    const char* name;
    Policy policy;
    std::string want;  // empty: valid
  };
  const std::string abs = "exec and data folders must be absolute paths";
  const std::string overlap = "exec and data folders must not overlap: a module could write what it then runs";
  const std::string root = "the root of the file system cannot be granted";
  // A descriptor of 0 means none: an empty data path with fd 0 is refused as not absolute, while
  // the same empty path with fd 5 is valid.
  auto P = [](std::string exec, std::string data, int fd = 0, std::vector<std::string> ro = {}) {
    Policy p;
    p.exec_dir = std::move(exec);
    p.data_dir = std::move(data);
    p.data_fd = fd;
    p.read_only = std::move(ro);
    return p;
  };
  // Paths are judged by meaning and not by text: "/." and "//" count as the root, "/srv/m/." is
  // the same folder as "/srv/m", and "/srv/m2" lies outside "/srv/m" although it begins with the
  // same characters.
  const Case cases[] = {
      {"fd and path", P("/m/bin", "/x", 5), "give the data folder by path or by descriptor, not both"},
      {"fd alone", P("/m/bin", "", 5), ""},
      {"no data folder", P("/m/bin", ""), abs},
      {"relative exec", P("m/bin", "/d"), abs},
      {"relative data", P("/m/bin", "d"), abs},
      {"relative read-only", P("/m/bin", "/d", 0, {"/ok", "lib"}), "\"lib\" is not an absolute path"},
      {"root read-only /.", P("/m/bin", "/d", 0, {"/."}), root},
      {"root read-only //", P("/m/bin", "/d", 0, {"//"}), root},
      {"root exec", P("/", "/d"), root},
      {"exec inside data", P("/srv/m/bin", "/srv/m"), overlap},
      {"data inside exec", P("/srv/m", "/srv/m/data/"), overlap},
      {"same folder", P("/srv/m", "/srv/m/."), overlap},
      {"sibling with common prefix", P("/srv/m2", "/srv/m"), ""},
  };
  for (const auto& c : cases) {
    Status st = c.policy.Validate();
    // A Status that tests true carries no error to read, so success is mapped to the empty string
    // that marks valid rows.
    EXPECT_EQ(st ? std::string() : st.error().Message(), c.want) << c.name;
  }
}

TEST(PolicyTest, Within) {
  EXPECT_TRUE(Within("/data", "/data"));
  EXPECT_TRUE(Within("/data/x/../y", "/data/"));
  EXPECT_TRUE(Within("/anything", "/"));
  EXPECT_FALSE(Within("/data2", "/data"));
  // The dot-dot is resolved before comparing: this path is /etc, while /data/x/../y above is
  // /data/y.
  EXPECT_FALSE(Within("/data/../etc", "/data"));
}

TEST(PolicyTest, ModuleExecFlags) {
  std::ostringstream err;
  // Covers one and two dashes, values after "=" or in the next argument, and a repeated --ro that
  // accumulates in order. The "--net" after "--" belongs to the program and must not switch the
  // network on.
  auto parsed = ParseModuleExec({"--exec-dir", "/m/bin", "-data=/m/data", "--ro", "/a", "--ro", "/b", "-net=false",
                                 "--engine", "-dev", "/dev/dri", "--mem", "512", "--fsize=64", "--landlock-abi", "3",
                                 "--own-proc", "--signal-filter", "--", "/m/bin/prog", "--net"},
                                err);
  ASSERT_TRUE(parsed.has_value()) << err.str();
  const Policy& p = parsed->policy;
  EXPECT_EQ(p.exec_dir, "/m/bin");
  EXPECT_EQ(p.data_dir, "/m/data");
  EXPECT_EQ(p.read_only, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(p.devices, std::vector<std::string>{"/dev/dri"});
  EXPECT_FALSE(p.network);
  EXPECT_TRUE(p.engine && p.own_proc && p.signal_filter);
  EXPECT_EQ(p.landlock_abi, 3);
  EXPECT_EQ(p.memory_mib, 512u);
  EXPECT_EQ(p.file_mib, 64u);
  EXPECT_EQ(parsed->program, (std::vector<std::string>{"/m/bin/prog", "--net"}));

  // Flags end at the first argument that is not a flag.
  auto positional = ParseModuleExec({"/x", "--net"}, err);
  ASSERT_TRUE(positional.has_value());
  EXPECT_FALSE(positional->policy.network);
  EXPECT_EQ(positional->program, (std::vector<std::string>{"/x", "--net"}));
  auto dashdash = ParseModuleExec({"--engine", "--", "/x"}, err);
  ASSERT_TRUE(dashdash.has_value());
  EXPECT_EQ(dashdash->program, std::vector<std::string>{"/x"});

  std::ostringstream bad;
  // An unknown flag yields no value, and the usage text goes to the stream passed in.
  EXPECT_FALSE(ParseModuleExec({"--bogus", "/x"}, bad).has_value());
  EXPECT_NE(bad.str().find("folder of the module's program"), std::string::npos) << "usage lists the flags";
}

TEST(PolicyTest, MediaRunFlags) {
  std::ostringstream err;
  auto parsed = ParseMediaRun({"--socket", "/run/q.sock", "--program=ffprobe", "--", "-i", "x"}, err);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->socket, "/run/q.sock");
  EXPECT_EQ(parsed->program, "ffprobe");
  EXPECT_EQ(parsed->engine_args, (std::vector<std::string>{"-i", "x"}));
}

}  // namespace
}  // namespace quillmere::sandbox
