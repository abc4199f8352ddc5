/*
 * Checks the command line parser: flags with one or two dashes, values after "=" or in the next
 * argument, and what is left over in Args. Parsed values are written through the pointers given
 * when a flag is defined, so those variables must outlive the Parse call. Messages go to the
 * stream passed to the FlagSet, where the tests read them.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "base/flags.h"

namespace quillmere {
namespace {

TEST(FlagsTest, FormsAndStop) {
  std::ostringstream out;
  FlagSet fs("serve", out);
  std::string roles = "x", addr;
  bool verbose = false;
  fs.String("roles", &roles, "roles to run");
  fs.String("addr", &addr, "address");
  fs.Bool("v", &verbose, "verbose");
  // Parsing stops at "rest", the first argument that is not a flag. The undefined -v2 after it is
  // therefore no error and stays in Args.
  ASSERT_TRUE(fs.Parse({"-roles", "api", "--addr=:1", "-v", "rest", "-v2"}).has_value());
  EXPECT_EQ(roles, "api");
  EXPECT_EQ(addr, ":1");
  EXPECT_TRUE(verbose);
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"rest", "-v2"}));
  EXPECT_EQ(out.str(), "");
}

TEST(FlagsTest, ErrorsAndHelp) {
  {
    std::ostringstream out;
    FlagSet fs("serve", out);
    std::string roles;
    fs.String("roles", &roles, "roles to run");
    EXPECT_FALSE(fs.Parse({"-nope"}).has_value());
    EXPECT_NE(out.str().find("-nope"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("-roles"), std::string::npos) << "flag list expected: " << out.str();
  }
  {
    std::ostringstream out;
    FlagSet fs("serve", out);
    std::string roles;
    fs.String("roles", &roles, "roles to run");
    // The flag is known, but no argument is left to be its value.
    auto missing = fs.Parse({"-roles"});
    EXPECT_FALSE(missing.has_value());
  }
  {
    std::ostringstream out;
    FlagSet fs("serve", out);
    // Nobody defined -h, yet it gives kErrHelp, which lets a caller tell a request for help from a
    // mistake.
    auto help = fs.Parse({"-h"});
    ASSERT_FALSE(help.has_value());
    EXPECT_TRUE(Is(help.error(), kErrHelp));
  }
}

}  // namespace
}  // namespace quillmere

namespace quillmere {
namespace {

TEST(FlagsTest, NumbersAndLists) {
  std::ostringstream out;
  FlagSet fs("module-exec", out);
  int fd = 0;
  uint64_t mem = 0;
  std::vector<std::string> ro;
  fs.Int("data-fd", &fd, "descriptor");
  fs.Uint64("mem", &mem, "MiB");
  fs.StringList("ro", &ro, "paths");
  // A repeated list flag appends in order, 0x10 is read as hexadecimal 16, and "--" ends the flags
  // without appearing in Args.
  ASSERT_TRUE(fs.Parse({"--ro", "/a", "-data-fd=5", "--ro=/b", "-mem", "0x10", "--", "/prog"}).has_value());
  EXPECT_EQ(fd, 5);
  EXPECT_EQ(mem, 16u);
  EXPECT_EQ(ro, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(fs.Args(), std::vector<std::string>{"/prog"});

  // Two of the numbers are one past the largest value: 2 to the power of 64 for the unsigned flag,
  // 2 to the power of 31 for the int.
  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
           {"-mem", "-1"}, {"-mem", "18446744073709551616"}, {"-data-fd", "2147483648"}, {"-data-fd", "x"}}) {
    std::ostringstream o;
    FlagSet again("module-exec", o);
    again.Int("data-fd", &fd, "descriptor");
    again.Uint64("mem", &mem, "MiB");
    EXPECT_FALSE(again.Parse(bad).has_value()) << bad[0] << " " << bad[1];
    EXPECT_NE(o.str().find("invalid value"), std::string::npos) << o.str();
  }
}

}  // namespace
}  // namespace quillmere
