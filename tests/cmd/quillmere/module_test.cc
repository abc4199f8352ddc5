// quillmere module install: two runs, the first showing what the module may do, the second
// installing it disabled with the digest of exactly that.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "cmd/quillmere/program.h"
#include "modules/store/store.h"
#include "sqlitedb/sqlitedb.h"
#include "testing/signer.h"
#include "testing/tempdir.h"

namespace quillmere::cmd {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty data folder and a place to build module archives. Pack writes an
// archive into the temporary folder, and Run starts the program in that same folder, so tests can
// name the file without a path.
class ModuleCommand : public ::testing::Test {
 protected:
  ModuleCommand() : data_(tmp_.Join("data")) { fs::create_directories(data_); }

  // A program module packed with tar -czf.
  std::string Pack(const std::string& name, nlohmann::ordered_json manifest, bool with_program = true) {
    // Unpacked files go to "<name>.d" and the result to "<name>.tar.gz". The bin folder is made
    // even without a program, since tar is told to pack it and would fail otherwise. The name goes
    // unquoted into a shell command, so it must hold no spaces or shell characters.
    const std::string dir = tmp_.Join(name + ".d");
    fs::create_directories(dir + "/bin");
    std::ofstream(dir + "/manifest.json") << manifest.dump();
    if (with_program) {
      std::ofstream(dir + "/bin/run") << "#!/bin/sh\nexit 0\n";
      fs::permissions(dir + "/bin/run", fs::perms(0755));
    }
    const std::string file = tmp_.Join(name + ".tar.gz");
    // With -C the entries are stored relative to the folder, which puts manifest.json at the top
    // of the archive.
    std::string cmd = "tar -czf " + file + " -C " + dir + " manifest.json bin";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return file;
  }
  static nlohmann::ordered_json Manifest(std::string id) {
    // Empty lists are spelled json::array() because an empty pair of braces would not make an
    // array. The additional braces around host and why make network_hosts a list holding one
    // object.
    return {{"protocol", 1},  {"id", std::move(id)}, {"version", "1.2.0"}, {"name", "Démo"},
            {"description", ""}, {"category", "metadata"}, {"support", "experimental"},
            {"requires", nlohmann::json::array()}, {"program", "run"},
            {"capabilities", {{"network_hosts", {{{"host", "api.example.org"}, {"why", "le catalogue"}}}}}},
            {"settings", nlohmann::json::array()}, {"surfaces", nlohmann::json::array()}};
  }
  Ran Run(std::vector<std::string> args) {
    args.insert(args.begin(), "module");
    return RunProgram(args, data_, tmp_, tmp_.path());
  }

  // Must stay ahead of data_, whose initializer uses it: members are built in the order they are
  // declared.
  testing::TempDir tmp_;
  std::string data_;
};

TEST_F(ModuleCommand, InstallsAFileInTwoRuns) {
  const std::string file = Pack("x.demo", Manifest("x.demo"));
  Ran first = Run({"install", "x.demo.tar.gz"});
  EXPECT_EQ(first.status, 2) << first.err;
  std::smatch m;
  // Captures the 64 hex digits of the digest from the command the administrator is told to repeat.
  // The closing $ requires that command to be the last thing printed.
  const std::regex repeat("\nNothing was installed\\. To install it:\n  quillmere module install -accept ([0-9a-f]{64}) "
                          "-accept-risk x\\.demo\\.tar\\.gz\n$");
  ASSERT_TRUE(std::regex_search(first.out, m, repeat)) << first.out;
  const std::string digest = m[1];
  EXPECT_TRUE(first.out.starts_with("Démo (x.demo), version 1.2.0\nsource: Fichier sans signature\n"
                                    "contacts api.example.org: le catalogue\n"))
      << first.out;
  EXPECT_NE(first.out.find("\nWARNING: this module is not from the official repository and was not reviewed. It may "
                           "contain errors or malicious code. You are responsible for what you install and how it is "
                           "used.\n"),
            std::string::npos);
  // The first run may only describe the module: neither a state file nor a module folder may be
  // left behind.
  EXPECT_FALSE(fs::exists(data_ + "/modules/.store/state.json"));
  EXPECT_FALSE(fs::exists(data_ + "/modules/x.demo"));

  // The right digest is not enough for an unsigned file: without -accept-risk this ends like a
  // first run, with status 2 and nothing installed.
  Ran no_risk = Run({"install", "-accept", digest, "x.demo.tar.gz"});
  EXPECT_EQ(no_risk.status, 2);
  EXPECT_FALSE(fs::exists(data_ + "/modules/x.demo"));

  Ran done = Run({"install", "-accept", digest, "-accept-risk", "x.demo.tar.gz"});
  ASSERT_EQ(done.status, 0) << done.err << done.out;
  EXPECT_TRUE(done.out.ends_with("\nInstalled, disabled. Start the server and enable it in the administration. To "
                                 "update an installed module, use the administration, which can check it and go "
                                 "back.\n"));
  std::ifstream in(data_ + "/modules/.store/state.json");
  // The parentheses around the first iterator keep this from being read as a function declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  modules::store::State st = modules::store::DecodeState(text).value();
  // Checked before the lookup by key below, which would quietly add an empty record for a missing
  // id.
  ASSERT_EQ(st.installed.count("x.demo"), 1u);
  const modules::store::Install& rec = st.installed["x.demo"];
  EXPECT_EQ(rec.source, "file");
  EXPECT_TRUE(rec.fresh);
  // The recorded folder is relative to the module's own, so the program ends up at
  // modules/x.demo/versions/0-<16 hex digits>/bin/run.
  EXPECT_TRUE(std::regex_match(rec.current.dir, std::regex("versions/0-[0-9a-f]{16}"))) << rec.current.dir;
  EXPECT_TRUE(fs::exists(data_ + "/modules/x.demo/" + rec.current.dir + "/bin/run"));
  ASSERT_EQ(st.events.size(), 1u);
  EXPECT_EQ(st.events[0].action, "module.installed");
  EXPECT_EQ(st.events[0].details["from_file"], true);
  EXPECT_EQ(st.events[0].details["server_stopped"], true);

  // The digest and the risk flag are the ones that just worked, so the refusal can only come from
  // the module being there already. It is status 1, since no further flag would help.
  Ran again = Run({"install", "-accept", digest, "-accept-risk", "x.demo.tar.gz"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "module install: this module is installed: update it from the administration, which can check it\n");
}

TEST_F(ModuleCommand, RefusalsAndUsage) {
  // The id lacks the "x." prefix that a module from outside the official repository must have.
  Pack("official", Manifest("demo"));
  Pack("noprogram", Manifest("x.noprogram"), false);
  // Leaves a file of zero bytes.
  std::ofstream(tmp_.Join("empty.tar.gz")).close();
  // A bundle whose root is signed by a key this server does not know.
  testing::Signer stranger(tmp_, "stranger");
  const std::string bundle_dir = tmp_.Join("bundle");
  fs::create_directories(bundle_dir);
  // The root names the stranger's key for both roles and is signed with that same key, so it
  // agrees with itself; what it lacks is a key known to the server.
  std::ofstream(bundle_dir + "/root.json")
      << stranger.Envelope("root", {{"version", 1}, {"release_keys", {stranger.text()}}, {"index_keys", {stranger.text()}}});
  std::ofstream(bundle_dir + "/release.json") << stranger.Envelope("release", {{"id", "x.demo"}});
  fs::copy_file(Pack("inner", Manifest("x.demo")), bundle_dir + "/module.tar.gz");
  ASSERT_EQ(std::system(("tar -cf " + tmp_.Join("signed.qmm") + " -C " + bundle_dir +
                         " root.json release.json module.tar.gz")
                            .c_str()),
            0);
  // Status 1 is a file that was looked at and refused, status 2 a command line that makes no
  // sense. The messages are compared whole, so any extra line on the error output fails the case.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"install", "official.tar.gz"}, 1,
       "module install: only a module from outside the official repository has an id starting with \"x.\"\n"},
      {{"install", "empty.tar.gz"}, 1, "module install: empty file\n"},
      {{"install", "signed.qmm"}, 1, "module install: this file is signed by a key this server does not know\n"},
      {{"install", "noprogram.tar.gz"}, 1, "module install: the program \"run\" is missing\n"},
      {{"install", "missing.tar.gz"}, 1, "module install: open missing.tar.gz: no such file or directory\n"},
      {{"install"}, 2, "usage: quillmere module install [-accept digest] [-accept-risk] <file>\n"},
      {{"install", "a", "b"}, 2, "usage: quillmere module install [-accept digest] [-accept-risk] <file>\n"},
      {{"remove", "a"}, 2, "usage: quillmere module install [-accept digest] [-accept-risk] <file>\n"},
  };
  for (const Case& c : cases) {
    Ran r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back() << r.err;
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
  // An unknown option; only the status is pinned.
  EXPECT_EQ(Run({"install", "-nope", "x"}).status, 2);
  // Beside a running server (which holds the data folder's lock): nothing is staged.
  auto lock = sqlitedb::AcquireInstanceLock(Context(), data_).value();
  // The same file gave status 1 and a complaint about its id above. Now the lock message comes
  // instead, so the lock is tried before the module is judged.
  Ran busy = Run({"install", "official.tar.gz"});
  EXPECT_EQ(busy.status, 2);
  EXPECT_TRUE(busy.err.starts_with("module install: another quillmere process is using this data directory")) << busy.err;
  EXPECT_EQ(busy.out, "");
  // The refused installs above used this data folder too, so this also shows that they left no
  // staging folder behind.
  EXPECT_FALSE(fs::exists(data_ + "/modules/.store/staging"));
}

}  // namespace
}  // namespace quillmere::cmd
