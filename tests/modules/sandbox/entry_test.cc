/*
 * Runs the built launchers as real child processes and checks, from exit status and output, what a
 * confined program can and cannot do. SetUp makes a new folder tree with a probe program in an
 * exec folder, a data folder, and a secret file outside both. Line builds a module-exec command
 * for that tree, and Launch runs a command and collects an Outcome. The probe answers request
 * words with lines such as "nice=10", which the tests look for. Expectations that rest on Landlock
 * depend on a flag found in SetUp, so the tests also run on kernels without it.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/strings.h"
#include "modules/sandbox/landlock.h"

namespace quillmere::sandbox {
namespace {

namespace fs = std::filesystem;

const std::string kEngine = QM_BINARY_DIR "/quillmere-engine";
const std::string kServer = QM_BINARY_DIR "/quillmere";

// The status stays -1 when the program could not be started. Has needs the text to run to the end
// of a line, so "fds=0,1,2,3" does not match a line "fds=0,1,2,3,4".
struct Outcome {
  int status = -1;
  std::string out, err;
  bool Has(const std::string& line) const { return out.find(line + "\n") != std::string::npos; }
};

// After the first entry just those at the start of a line count, so "env=" inside a value is not
// counted. For "env=A\nenv=B\n" the search stops at 0, then at 5, and gives 2.
int EnvLines(const std::string& out) {
  int n = 0;
  for (size_t at = out.find("env="); at != std::string::npos; at = out.find("\nenv=", at + 1)) ++n;
  return n;
}

std::string ReadAll(int fd) {
  std::string s;
  // The child wrote through the same open file, so the offset stands at the end of its output.
  // Without this rewind the read would return nothing.
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  close(fd);
  return s;
}

// Runs a launcher command line; extra descriptors become 3, 4, ...
Outcome Launch(std::vector<std::string> args, std::vector<int> extra = {},
           std::vector<std::string> env = {"PATH=/usr/bin:/bin"}) {
  // Files in memory take any amount of output with no reader. With pipes, a child that filled one
  // would block while Wait waits for it.
  int out = memfd_create("out", MFD_CLOEXEC), err = memfd_create("err", MFD_CLOEXEC);
  Command cmd;
  cmd.path = args[0];
  cmd.args = args;
  cmd.env = env;
  cmd.stdout_fd = out;
  cmd.stderr_fd = err;
  cmd.extra_files = extra;
  Outcome r;
  auto p = Start(cmd);
  if (!p) {
    ADD_FAILURE() << p.error().Message();
    return r;
  }
  auto st = p->Wait();
  // A death by signal is told apart as in a shell: signal 9 gives 137.
  r.status = st->Exited() ? st->code : 128 + st->signal;
  r.out = ReadAll(out);
  r.err = ReadAll(err);
  return r;
}

// A listening loopback socket and its port.
std::pair<int, std::string> Listen() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port is still 0 here, so bind picks a free one and getsockname, which must come after it,
  // reads the number back. Nobody calls accept: the kernel completes connections within the
  // backlog. The caller closes the descriptor; on failure it gets -1.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return {-1, ""};
  }
  return {fd, std::to_string(ntohs(a.sin_port))};
}

class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart, and the folder is cleared first in
    // case an earlier process with the same id left it behind.
    root_ = fs::temp_directory_path() /
            ("qm-sandbox-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(exec_dir());
    fs::create_directories(data_dir());
    // The probe is copied because the launcher refuses a program that lies outside the exec
    // folder.
    fs::copy_file(QM_PROBE, probe());
    std::ofstream(root_ / "secret.txt") << "not for modules\n";
    auto [ok, reason] = Current();
    landlock_ = ok;
    landlock_reason_ = reason;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string exec_dir() const { return (root_ / "exec").string(); }
  std::string data_dir() const { return (root_ / "data").string(); }
  std::string probe() const { return (root_ / "exec" / "probe").string(); }
  std::string secret() const { return (root_ / "secret.txt").string(); }

  std::vector<std::string> Line(std::vector<std::string> flags, std::vector<std::string> requests,
                                const std::string& launcher = kEngine) {
    std::vector<std::string> a = {launcher, "module-exec", "--exec-dir", exec_dir(), "--data", data_dir()};
    a.insert(a.end(), flags.begin(), flags.end());
    a.push_back("--");
    a.push_back(probe());
    a.insert(a.end(), requests.begin(), requests.end());
    return a;
  }

  fs::path root_;
  bool landlock_ = false;
  std::string landlock_reason_;
};

TEST_F(EntryTest, ModuleRunsConfined) {
  auto [listener, port] = Listen();
  ASSERT_GE(listener, 0);

  int handed = open(secret().c_str(), O_RDONLY | O_CLOEXEC);
  // The launcher gets descriptors 3 and 4, but the module must see just 0 to 3. Descriptor 3 is
  // the secret file, already open, while reading the same file by its path is refused under
  // Landlock.
  int fourth = open("/dev/null", O_RDONLY | O_CLOEXEC);
  for (const std::string& launcher : {kEngine, kServer}) {
    Outcome r = Launch(Line({"--mem", "512", "--fsize", "64"},
                        {"fds", "env", "limits", "nice", "seccomp", "cwd", "read:" + secret(), "read:" + probe(),
                         "write:" + data_dir() + "/made", "connect:" + port, "kill:1"},
                        launcher),
                   {handed, fourth});
    SCOPED_TRACE(launcher + "\n" + r.out + r.err);
    EXPECT_EQ(r.status, 7) << "the program's own status comes back";
    EXPECT_TRUE(r.Has("fds=0,1,2,3"));
    // Both searches ending at the same place means that HOME is the first entry printed.
    EXPECT_EQ(r.out.find("env="), r.out.find("env=HOME=" + data_dir()));
    EXPECT_TRUE(r.Has("env=HOME=" + data_dir()));
    EXPECT_TRUE(r.Has("env=TMPDIR=" + data_dir()));
    EXPECT_TRUE(r.Has("env=QUILLMERE_MODULE_FD=3"));
    EXPECT_EQ(EnvLines(r.out), 3) << "exactly three environment entries";
    // The flags count in units of 1048576 bytes: 512 gives 536870912 and 64 gives 67108864.
    EXPECT_TRUE(r.Has("core=0 nproc=2048 nofile=4096 data=536870912 fsize=67108864"));
    EXPECT_TRUE(r.Has("nice=10"));
    EXPECT_TRUE(r.Has("seccomp=2 nonewprivs=1"));
    EXPECT_TRUE(r.Has("cwd=" + data_dir()));
    EXPECT_TRUE(r.Has("read " + probe() + "=ok"));
    EXPECT_TRUE(r.Has("write " + data_dir() + "/made=ok"));
    // The port has a real listener, so the failure is not a closed port. It comes at the creation
    // of the socket, before any connection.
    EXPECT_TRUE(r.Has("connect=socket EPERM"));
    EXPECT_TRUE(r.Has("kill 1=EPERM"));
    // Without Landlock the module still runs, but the launcher must say so on stderr with the
    // reason found in SetUp.
    if (landlock_) {
      EXPECT_TRUE(r.Has("read " + secret() + "=EACCES"));
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.err, "sandbox warning: the module can reach the account's files: " + landlock_reason_ + "\n");
    }
  }
  close(handed);
  close(fourth);
  close(listener);
}

TEST_F(EntryTest, NetworkAndPriority) {
  auto [listener, port] = Listen();
  ASSERT_GE(listener, 0);

  Outcome net = Launch(Line({"--net"}, {"connect:" + port}));
  EXPECT_TRUE(net.Has("connect=ok")) << net.out << net.err;
  if (landlock_) {
    // With Landlock the network stays closed unless the policy opens it, whatever sockets
    // the filter lets through.
    Outcome older = Launch(Line({"--landlock-abi", "4", "--engine", "--own-proc", "--net"}, {"connect:" + port}));
    EXPECT_TRUE(older.Has("connect=ok")) << older.out << older.err;
  }

  // The launcher starts at 15, already past the 10 that modules get by default, and must not raise
  // the priority back to 10.
  std::vector<std::string> niced = {"/usr/bin/nice", "-n", "15"};
  auto line = Line({}, {"nice"});
  niced.insert(niced.end(), line.begin(), line.end());
  EXPECT_TRUE(Launch(niced).Has("nice=15")) << "a module already below the default keeps its priority";

  std::vector<std::string> engine = {"/usr/bin/nice", "-n", "3"};
  line = Line({"--engine"}, {"nice", "env"});
  engine.insert(engine.end(), line.begin(), line.end());
  // An engine keeps the 3 it was started with. The driver variable is passed on and OTHER is
  // dropped. The second driver entry is not in this environment: the launcher adds it, pointing at
  // the lib folder beside the exec folder.
  Outcome e = Launch(engine, {}, {"LIBVA_DRIVERS_PATH=/usr/lib/dri", "OTHER=x"});
  EXPECT_TRUE(e.Has("nice=3")) << e.out << e.err;
  EXPECT_TRUE(e.Has("env=LIBVA_DRIVERS_PATH=/usr/lib/dri")) << e.out;
  EXPECT_TRUE(e.Has("env=ONEVPL_SEARCH_PATH=" + root_.string() + "/lib")) << e.out;
  EXPECT_EQ(e.out.find("OTHER"), std::string::npos);
  EXPECT_EQ(EnvLines(e.out), 5) << "an engine with allowed driver folders gets the two driver entries";
  close(listener);
}

TEST_F(EntryTest, Refusals) {
  // The link lies inside the exec folder, but the expected message names its target, so the check
  // must be made on the resolved path.
  fs::create_symlink("/usr/bin/true", exec_dir() + "/outside");
  // This folder contains the exec folder. Handed over as descriptor 3 and named as the data
  // folder, it must be refused as overlapping.
  int parent = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<int> extra;
    // In this table 2 stands for a wrong command line, 78 for a refused sandbox setup and 125 for
    // an unreachable media service.
    int status;
    std::string err;  // exact, or a prefix when it ends with "..."
  };
  const Case cases[] = {
      {"no program", {kEngine, "module-exec", "--engine"}, {}, 2, "module-exec: no program given\n"},
      {"unknown flag", {kEngine, "module-exec", "--bogus", "--", "/x"}, {}, 2, "flag provided but not defined: -bogus\n..."},
      {"standard stream as data folder",
       {kEngine, "module-exec", "--exec-dir", exec_dir(), "--data-fd", "2", "--", probe()}, {}, 78,
       "sandbox: data folder descriptor 2 is a standard stream\n"},
      {"invalid policy", {kEngine, "module-exec", "--exec-dir", exec_dir(), "--", probe()}, {}, 78,
       "sandbox: exec and data folders must be absolute paths\n"},
      {"program leading out of the exec folder",
       {kEngine, "module-exec", "--exec-dir", exec_dir(), "--data", data_dir(), "--", exec_dir() + "/outside"}, {}, 78,
       "sandbox: program /usr/bin/true is outside " + exec_dir() + "\n"},
      {"data folder descriptor above the exec folder",
       {kEngine, "module-exec", "--exec-dir", exec_dir(), "--data-fd", "3", "--", probe()}, {parent}, 78,
       "sandbox: exec and data folders must not overlap: a module could write what it then runs\n"},
      {"missing read-only path",
       {kEngine, "module-exec", "--exec-dir", exec_dir(), "--data", data_dir(), "--ro", "/nonexistent", "--", probe()},
       {}, 78, "sandbox: open /nonexistent for its rule: ..."},
      {"engine usage", {kEngine}, {}, 2, "quillmere-engine is started by quillmere: module-exec, media-run or version\n"},
      {"media-run without a socket", {kEngine, "media-run", "--program", "ffprobe", "--", "-version"}, {}, 2, ""},
      {"media-run to a socket nobody listens on", {kEngine, "media-run", "--socket", "/nonexistent/media.sock",
       "--program", "ffprobe", "--", "-version"}, {}, 125,
       "media service unreachable: dial /nonexistent/media.sock: no such file or directory\n"},
  };
  for (const auto& c : cases) {
    // The path is opened to make a Landlock rule, so this error is expected just where Landlock
    // works.
    if (std::string(c.what) == "missing read-only path" && !landlock_) continue;
    Outcome r = Launch(c.args, c.extra);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    if (c.err.ends_with("...")) {
      EXPECT_TRUE(r.err.starts_with(c.err.substr(0, c.err.size() - 3))) << c.what << ": " << r.err;
    } else {
      EXPECT_EQ(r.err, c.err) << c.what;
    }
  }
  close(parent);
}

TEST_F(EntryTest, DataFolderByDescriptor) {
  // No path is given for this folder, yet the working folder and HOME must show its real one. The
  // relative write then has to land there, which the test confirms from outside the sandbox.
  int data = open(data_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Outcome r = Launch({kEngine, "module-exec", "--exec-dir", exec_dir(), "--data-fd", "3", "--", probe(), "cwd", "env",
                  "write:made", "fds"},
                 {data});
  close(data);
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_TRUE(r.Has("cwd=" + data_dir())) << r.out;
  EXPECT_TRUE(r.Has("env=HOME=" + data_dir())) << r.out;
  EXPECT_TRUE(r.Has("write made=ok")) << r.out;
  EXPECT_TRUE(fs::exists(data_dir() + "/made"));
}

TEST_F(EntryTest, RealEngineReadsItsHandedInput) {
  if (access("/usr/bin/ffprobe", X_OK) != 0 || access("/usr/bin/ffmpeg", X_OK) != 0) {
    GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  }
  const std::string tone = (root_ / "tone.wav").string();
  Outcome made = Launch({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "sine=d=0.2", tone});
  ASSERT_EQ(made.status, 0) << made.err;
  // Opened here, outside the sandbox, and passed on as descriptor 3, which ffprobe reads as
  // /dev/fd/3. The program therefore needs no right to the file's path.
  int input = open(tone.c_str(), O_RDONLY | O_CLOEXEC);
  Outcome r = Launch({kEngine, "module-exec", "--engine", "--exec-dir", "/usr/bin", "--data", data_dir(), "--ro", "/usr/lib",
                  "--", "/usr/bin/ffprobe", "-hide_banner", "-v", "error", "-show_entries", "stream=codec_name",
                  "-of", "csv=p=0", "-protocol_whitelist", "file", "-i", "file:/dev/fd/3"},
                 {input});
  close(input);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "pcm_s16le\n");
  if (landlock_) {
    // The input's folder is not granted: only the handed descriptor is readable.
    Outcome other = Launch({kEngine, "module-exec", "--engine", "--exec-dir", "/usr/bin", "--data", data_dir(), "--ro",
                        "/usr/lib", "--", "/usr/bin/ffprobe", "-v", "error", "-i", tone});
    EXPECT_NE(other.status, 0);
  }
}

}  // namespace
}  // namespace quillmere::sandbox
