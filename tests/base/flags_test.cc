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
    auto missing = fs.Parse({"-roles"});
    EXPECT_FALSE(missing.has_value());
  }
  {
    std::ostringstream out;
    FlagSet fs("serve", out);
    auto help = fs.Parse({"-h"});
    ASSERT_FALSE(help.has_value());
    EXPECT_TRUE(Is(help.error(), kErrHelp));
  }
}

}  // namespace
}  // namespace quillmere
