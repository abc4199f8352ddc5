// quillmere account reset-password, run as an administrator would.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "cmd/quillmere/commands.h"
#include "cmd/quillmere/program.h"
#include "testing/tempdir.h"

namespace quillmere::cmd {
namespace {

namespace fs = std::filesystem;

// Runs the real program against a data folder of its own. The database file there is empty: the
// command requires it to exist, but a code can be made without any content in it.
class AccountCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = tmp_.Join("data");
    fs::create_directories(data_);
    std::ofstream(data_ + "/quillmere.db") << "";
  }
  nlohmann::json ResetFile() {
    std::ifstream in(data_ + "/password-reset");
    // With exceptions turned off, a missing or broken file gives a discarded value instead of
    // throwing out of the helper.
    return nlohmann::json::parse(in, nullptr, false);
  }
  testing::TempDir tmp_;
  std::string data_;
};

// A missing argument, one too many and an unknown subcommand all end in the same usage line and
// status 2, and no reset file may be left behind.
TEST_F(AccountCommand, Usage) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"account"}, {"account", "reset-password"}, {"account", "reset-password", "a@b.example", "more"},
           {"account", "forget", "a@b.example"}}) {
    Ran r = RunProgram(args, data_, tmp_);
    EXPECT_EQ(r.status, 2) << strings::Join(args, " ");
    EXPECT_EQ(r.err, "usage: quillmere account reset-password <email>\n");
  }
  EXPECT_FALSE(fs::exists(data_ + "/password-reset"));
}

TEST_F(AccountCommand, PrintsTheCodeAndTheAddresses) {
  // The address is typed with spaces and capitals on purpose. The file must hold it trimmed and in
  // lower case, while the printed text is trimmed but keeps the capitals.
  Ran r = RunProgram({"account", "reset-password", " A@B.example "}, data_, tmp_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ResetFile()["email"], "a@b.example");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("^Code pour un nouveau mot de passe de A@B\\.example : "
                                                     "([2-9A-Z]{4}-[2-9A-Z]{4}-[2-9A-Z]{4})\n")))
      << r.out;
  // The code differs between runs, so it is taken from the output and put into the expected text
  // below.
  std::string code = m[1];
  // The expiry in local hours and minutes.
  time_t t = static_cast<time_t>(UnixSeconds(ParseRFC3339(ResetFile()["expires_at"].get<std::string>()).value()));
  struct tm local {};
  // The file stores the expiry as an RFC 3339 time and the program prints it in local time, so the
  // comparison needs the test and the program to run in the same time zone.
  localtime_r(&t, &local);
  // The code appears twice, the second time after "#" in the address. Browsers do not send that
  // part to the server, so it stays out of the request.
  std::string want = Sprintf("Code pour un nouveau mot de passe de A@B.example : %s\n"
                             "Il sert une fois, jusqu'à %02d:%02d. Ouvrez l'une de ces adresses :\n"
                             "  http://127.0.0.1:8096/mot-de-passe#%s\n"
                             "ou, sur la page de connexion : « Mot de passe oublié ? », puis le code.\n"
                             "Le serveur peut rester allumé. Une nouvelle commande remplace ce code.\n",
                             code, local.tm_hour, local.tm_min, code);
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, "");

  // Another command replaces the file.
  std::string first = ResetFile()["code_sha256"];
  ASSERT_EQ(RunProgram({"account", "reset-password", "a@b.example"}, data_, tmp_).status, 0);
  EXPECT_NE(ResetFile()["code_sha256"], first);
}

// The two refusals differ in status: 1 for a malformed address, 2 for a data folder without a
// database.
TEST_F(AccountCommand, Refusals) {
  Ran r = RunProgram({"account", "reset-password", "not an address"}, data_, tmp_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "reset-password: not an email address\n");
  EXPECT_FALSE(fs::exists(data_ + "/password-reset"));

  // This folder was never created; the message must name it and the variable that sets it.
  r = RunProgram({"account", "reset-password", "a@b.example"}, tmp_.Join("elsewhere"), tmp_);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "no Quillmere database in " + tmp_.Join("elsewhere") +
                       ": set QUILLMERE_DATA_DIR to the server's data folder\n");
}

// Starts the program as the unprivileged user 65534 to get a real permission failure. The message
// must tell the administrator which account to use, and no half-written file may remain.
TEST_F(AccountCommand, AUserWhoCannotWriteTheDataFolder) {
  // Only root can switch to another user, so the test is skipped elsewhere.
  if (getuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  // Mode 0755 on both folders lets the other user enter and read them but not write, so writing is
  // the step that fails and not reaching the folder.
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(data_.c_str(), 0755), 0);
  std::string out = tmp_.Join("out.txt"), err = tmp_.Join("err.txt");
  // The test opens the output files before the switch of user. The program inherits the open
  // descriptors and can write to them although the files themselves are closed to it.
  int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The first argument is the program's own name. Clearing the groups matters because a group kept
  // from root could still grant write access.
  Command c{.path = "/usr/bin/setpriv",
            .args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", QM_BINARY_DIR "/quillmere",
                     "account", "reset-password", "a@b.example"},
            .env = std::vector<std::string>{"QUILLMERE_DATA_DIR=" + data_, "PATH=/usr/bin:/bin"},
            .stdout_fd = out_fd,
            .stderr_fd = err_fd};
  Result<Process> p = Start(c);
  ::close(out_fd);
  ::close(err_fd);
  ASSERT_TRUE(p) << p.error().Message();
  ExitStatus st = p->Wait().value();
  // Read after Wait, when the program has ended and its message is complete.
  std::ifstream in(err);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(st.code, 2) << text;
  EXPECT_EQ(text, "cannot write to " + data_ + ": run the command as root (sudo) or as the server's user\n");
  EXPECT_FALSE(fs::exists(data_ + "/password-reset.tmp"));
  EXPECT_FALSE(fs::exists(data_ + "/password-reset"));
}

// Checks which addresses are offered for a given listening address, public URL and set of network
// interfaces. The lookups are passed in as functions, so the result does not depend on the machine
// running the test.
TEST(ResetURLs, Table) {
  auto iface = [](std::string addr, bool up = true, bool loopback = false) {
    return net::InterfaceAddr{.name = "x", .up = up, .loopback = loopback, .addr = net::Addr::Parse(addr).value()};
  };
  std::vector<net::InterfaceAddr> machine = {iface("127.0.0.1", true, true), iface("192.168.1.20"),
                                             iface("fd00::5"),               iface("203.0.113.4"),
                                             iface("10.0.0.9", false),       iface("172.20.1.1")};
  auto interfaces = [&]() -> Result<std::vector<net::InterfaceAddr>> { return machine; };
  // Stands for a machine whose interfaces cannot be read; localhost must still be offered.
  auto failing = []() -> Result<std::vector<net::InterfaceAddr>> { return Fail(Error::New("no")); };
  auto env = [](std::optional<std::string> pub) {
    return [pub](std::string_view name) -> config::LookupResult {
      // Answers for one variable only, and a missing value returns the default result. That keeps
      // "not set" apart from "set to blanks", which has its own row in the table.
      if (name == "QUILLMERE_PUBLIC_URL" && pub) return {*pub, true};
      return {};
    };
  };
  struct Case {
    std::string addr;
    std::optional<std::string> pub;
    std::vector<std::string> want;
    bool fail = false;
  };
  // A concrete address is used as it is, even a public one, and IPv6 keeps its brackets. The
  // public URL comes first, without its spaces and trailing slashes, and one made of blanks counts
  // as not set. "media.home" has no port, so it yields no address of its own.
  for (const Case& c : std::vector<Case>{
           {":8096", {}, {"http://192.168.1.20:8096", "http://172.20.1.1:8096", "http://localhost:8096"}},
           {"0.0.0.0:8096", {}, {"http://192.168.1.20:8096", "http://172.20.1.1:8096", "http://localhost:8096"}},
           {"[::]:8096", {}, {"http://localhost:8096"}, true},
           {"192.168.1.20:8096", {}, {"http://192.168.1.20:8096"}},
           {"203.0.113.4:80", {}, {"http://203.0.113.4:80"}},
           {"[2001:db8::1]:8096", {}, {"http://[2001:db8::1]:8096"}},
           {"media.home:8096", {}, {"http://media.home:8096"}},
           {"media.home", {}, {}},
           {"media.home", {" https://films.example.org// "}, {"https://films.example.org"}},
           {"127.0.0.1:8096", {"https://films.example.org/"}, {"https://films.example.org", "http://127.0.0.1:8096"}},
           {"127.0.0.1:8096", {"   "}, {"http://127.0.0.1:8096"}},
       }) {
    std::vector<std::string> got =
        c.fail ? ResetURLs(c.addr, env(c.pub), failing) : ResetURLs(c.addr, env(c.pub), interfaces);
    EXPECT_EQ(got, c.want) << c.addr;
  }
}

}  // namespace
}  // namespace quillmere::cmd
