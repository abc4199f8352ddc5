/*
 * Checks how an engine command is rewritten to run confined, either on a local launcher line or
 * handed to a media service over a socket. The fixture's tests mostly publish a ConfineConfig,
 * build a command, pass it to Confine and compare the resulting arguments. The configuration and
 * the machine facts are shared by the whole process, so the fixture clears both after each test,
 * and tests without it clean up what they set. The other tests cover what goes into that
 * configuration: memory and space limits, the socket's group, video device nodes, the choice of
 * launcher and Configure itself.
 */
#include "platform/mediaexec/confine.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/format.h"
#include "platform/buildinfo/buildinfo.h"
#include "testing/tempdir.h"

namespace quillmere::mediaexec {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kGiB = kMiB << 10;

// A machine with known memory and free space.
void FakeMachine(std::optional<uint64_t> ram, std::optional<uint64_t> free, std::string* measured = nullptr) {
  // The two numbers are copied into the functions, but measured is kept as a bare pointer, so that
  // string must live until the facts are replaced or cleared.
  detail::SetMachineFacts({
      .total_ram = [ram] { return ram; },
      .free_bytes = [free, measured](const std::string& folder) {
        if (measured != nullptr) *measured = folder;
        return free;
      },
  });
}

TEST(EngineLimitsTest, HalfTheMemoryAndNinetyPercentOfTheSpace) {
  struct Case {
    std::optional<uint64_t> ram, free;
    bool own_proc;
    std::vector<std::string> want;
  };
  // Memory is half the total, at least 1024 MiB: 1536 halves to 768 and is raised to 1024. File
  // size is nine tenths of the free space, at least 256 MiB: 200 gives 180 and is raised to 256.
  // For 1 GiB the expected 918 is 1024 / 10 = 102 in whole numbers, times 9. An unknown fact
  // leaves out its option.
  const Case cases[] = {
      {1536 * kMiB, 100 * kGiB, false, {"--mem", "1024", "--fsize", "92160"}},
      {16 * kGiB, 200 * kMiB, false, {"--mem", "8192", "--fsize", "256"}},
      {16 * kGiB, 200 * kMiB, true, {"--fsize", "256"}},  // CUDA: no memory cap
      {std::nullopt, 1 * kGiB, false, {"--fsize", "918"}},
      {4 * kGiB, std::nullopt, false, {"--mem", "2048"}},
  };
  for (const Case& c : cases) {
    FakeMachine(c.ram, c.free);
    EXPECT_EQ(EngineLimits("/data", c.own_proc), c.want);
  }
  // There is no fixture here, so the test clears the shared facts itself.
  detail::SetMachineFacts({});
}

class ConfineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_.Join("engine/bin"));
    fs::create_directories(tmp_.Join("engine/lib"));
    fs::create_directories(tmp_.Join("scratch"));
    fs::create_directories(tmp_.Join("work"));
    std::ofstream(tmp_.Join("engine/bin/ffmpeg-7.1")) << "#!/bin/sh\n";
    fs::permissions(tmp_.Join("engine/bin/ffmpeg-7.1"), fs::perms::owner_all);
    // The command names this link, which sits outside engine/bin. The expected lines hold the real
    // folder and the name ffmpeg-7.1, so they match only if Confine resolves the link first.
    fs::create_symlink(tmp_.Join("engine/bin/ffmpeg-7.1"), tmp_.Join("ffmpeg"));
    // These facts lead to the 8192 and 92160 in the expected lines, and measured_ notes which
    // folder was asked for its free space.
    FakeMachine(16 * kGiB, 100 * kGiB, &measured_);
  }
  void TearDown() override {
    detail::Publish(nullptr);
    detail::SetMachineFacts({});
  }
  // Each call builds a new object that is still open to change, so a test can adjust fields before
  // publishing it. No service is set, which means local launcher lines.
  std::shared_ptr<ConfineConfig> Config() {
    auto cfg = std::make_shared<ConfineConfig>();
    cfg->launcher = "/opt/qm/quillmere-engine";
    cfg->scratch = tmp_.Join("scratch");
    cfg->read_only = {"/usr", "/etc/ssl"};
    cfg->devices = {"/dev/video10", "/dev/dri"};
    return cfg;
  }
  // Extra files are numbered from 3 in the child, so descriptor 7 is what the engine reads as
  // /dev/fd/3.
  Command Engine(std::string dir = "") {
    Command cmd;
    cmd.path = tmp_.Join("ffmpeg");
    cmd.args = {"ffmpeg", "-i", "file:/dev/fd/3", "out.m3u8"};
    cmd.dir = std::move(dir);
    cmd.extra_files = {7};
    return cmd;
  }
  std::vector<std::string> Head() const {
    return {"/opt/qm/quillmere-engine", "module-exec", "--engine", "--exec-dir", tmp_.Join("engine/bin")};
  }
  // The engine's lib folder is not in the configuration. It is the neighbour of the resolved bin
  // folder and is expected after the configured folders and before the devices.
  std::vector<std::string> Grants() const {
    return {"--ro", "/usr", "--ro", "/etc/ssl", "--ro", tmp_.Join("engine/lib"), "--dev", "/dev/video10", "--dev", "/dev/dri"};
  }
  // The first argument, the program's own name, is dropped: after the two dashes come the resolved
  // path and then the arguments from index 1 on.
  std::vector<std::string> Tail() const {
    return {"--", tmp_.Join("engine/bin/ffmpeg-7.1"), "-i", "file:/dev/fd/3", "out.m3u8"};
  }
  static std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  }

  testing::TempDir tmp_;
  std::string measured_;
};

TEST_F(ConfineTest, NothingConfiguredOrNoProgram) {
  Command cmd = Engine();
  // False means the command was left alone, so its path must still be the link and not the
  // resolved file.
  EXPECT_FALSE(Confine(cmd));
  EXPECT_EQ(cmd.path, tmp_.Join("ffmpeg"));
  detail::Publish(Config());
  Command missing = Engine();
  // A configuration is published by now, but a program that cannot be found has no real folder to
  // grant, so the command again stays as it was.
  missing.path = tmp_.Join("nothing-here");
  EXPECT_FALSE(Confine(missing));
  EXPECT_EQ(missing.args, Engine().args);
  EXPECT_FALSE(Service());
}

TEST_F(ConfineTest, LocalLines) {
  const std::vector<std::string> limits = {"--mem", "8192", "--fsize", "92160"};
  struct Case {
    const char* what;
    bool own_proc, network;
    std::string dir;
    std::vector<std::string> want;
    std::string measured;
  };
  // Each row spells out the full line, order included: launcher, data folder, grants, then the
  // network or process option, limits and program. The last column shows that free space is
  // measured in the same folder that goes into --data.
  const Case cases[] = {
      {"no working folder: the scratch folder", false, false, "",
       Join({Head(), {"--data", tmp_.Join("scratch")}, Grants(), limits, Tail()}), tmp_.Join("scratch")},
      {"its own folder", false, false, tmp_.Join("work"),
       Join({Head(), {"--data", tmp_.Join("work")}, Grants(), limits, Tail()}), tmp_.Join("work")},
      {"network", false, true, tmp_.Join("work"),
       Join({Head(), {"--data", tmp_.Join("work")}, Grants(), {"--net"}, limits, Tail()}), tmp_.Join("work")},
      {"NVIDIA control device", true, false, tmp_.Join("work"),
       Join({Head(), {"--data", tmp_.Join("work")}, Grants(), {"--own-proc", "--fsize", "92160"}, Tail()}),
       tmp_.Join("work")},
  };
  for (const Case& c : cases) {
    auto cfg = Config();
    cfg->own_proc = c.own_proc;
    detail::Publish(cfg);
    Command cmd = Engine(c.dir);
    ASSERT_TRUE(Confine(cmd, c.network)) << c.what;
    EXPECT_EQ(cmd.path, "/opt/qm/quillmere-engine") << c.what;
    EXPECT_EQ(cmd.args, c.want) << c.what;
    EXPECT_EQ(cmd.dir, c.dir) << c.what << ": the working folder stays as it was";
    EXPECT_EQ(cmd.extra_files, std::vector<int>{7}) << c.what;
    EXPECT_EQ(measured_, c.measured) << c.what;
  }
}

TEST_F(ConfineTest, DataFolderByDescriptor) {
  detail::Publish(Config());
  Command cmd = Engine(tmp_.Join("work"));
  cmd.extra_files = {7, 8};
  // Descriptor 42 becomes the third extra file. With numbering from 3, 7 turns into 3, 8 into 4
  // and 42 into 5, hence --data-fd 5. Free space is still measured under 42, its number in this
  // process. The descriptor takes the place of the working folder on the line.
  ASSERT_TRUE(Confine(cmd, false, 42));
  EXPECT_EQ(cmd.extra_files, (std::vector<int>{7, 8, 42}));
  EXPECT_EQ(cmd.args, Join({Head(), {"--data-fd", "5"}, Grants(), {"--mem", "8192", "--fsize", "92160"}, Tail()}));
  EXPECT_EQ(measured_, "/proc/self/fd/42");
}

TEST_F(ConfineTest, MediaServiceLines) {
  auto cfg = Config();
  cfg->service = "/run/quillmere-media/socket";
  cfg->service_gid = 990;
  detail::Publish(cfg);
  EXPECT_TRUE(Service());

  Command cmd = Engine();
  ASSERT_TRUE(Confine(cmd));
  EXPECT_EQ(cmd.path, "/opt/qm/quillmere-engine");
  // The line for the service carries only the program's file name and its arguments, with no
  // folders, devices or limits.
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"/opt/qm/quillmere-engine", "media-run", "--socket",
                                                 "/run/quillmere-media/socket", "--program", "ffmpeg-7.1", "--", "-i",
                                                 "file:/dev/fd/3", "out.m3u8"}));
  EXPECT_EQ(cmd.dir, tmp_.Join("scratch")) << "the launcher hands its folder over";
  EXPECT_EQ(cmd.extra_files, std::vector<int>{7});
  struct stat st {};
  ASSERT_EQ(stat(tmp_.Join("scratch").c_str(), &st), 0);
  // Under root the scratch folder must have passed to the service's group with mode 0770: full
  // access for owner and group, none for others.
  if (getuid() == 0) {
    EXPECT_EQ(st.st_gid, 990u);
    EXPECT_EQ(st.st_mode & 07777, 0770u);
  }

  // A live TV relay reading the network itself still runs here.
  Command relay = Engine(tmp_.Join("work"));
  ASSERT_TRUE(Confine(relay, true));
  EXPECT_EQ(relay.args[1], "module-exec");
  EXPECT_NE(std::find(relay.args.begin(), relay.args.end(), "--net"), relay.args.end());

  // A program the service does not run (the server's own picture reader) stays here,
  // confined and without the network.
  Command here = Engine();
  // The -1 passes no data descriptor, and the fourth argument is what keeps this command away from
  // the service although one is published.
  ASSERT_TRUE(Confine(here, false, -1, true));
  EXPECT_EQ(here.args[1], "module-exec");
  EXPECT_EQ(std::find(here.args.begin(), here.args.end(), "--net"), here.args.end());
}

TEST_F(ConfineTest, AFolderThatCannotBeSharedRunsHereAndIsNeverOpenedToAll) {
  auto cfg = Config();
  cfg->service = "/run/quillmere-media/socket";
  cfg->service_gid = 990;
  std::vector<std::string> heard;
  // The callback holds heard by reference, so it must not run once this test's body has ended;
  // TearDown withdraws the configuration.
  cfg->on_local = [&](const Error& e) { heard.push_back(e.Message()); };
  detail::Publish(cfg);
  Command cmd = Engine(tmp_.Join("gone"));  // chown fails: no such folder
  ASSERT_TRUE(Confine(cmd));
  EXPECT_EQ(cmd.args[1], "module-exec");
  // Confine still succeeds when sharing fails: it falls back to the local line and gives the
  // reason once through on_local.
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_NE(heard[0].find("not shared with the media service"), std::string::npos) << heard[0];

  // The mode is set outright because a newly created folder's mode depends on the umask, and the
  // check below needs a known start. With -1 there is no group to share with.
  fs::permissions(tmp_.Join("work"), fs::perms(0700));
  EXPECT_FALSE(ShareFolder(tmp_.Join("work"), -1));
  struct stat st {};
  ASSERT_EQ(stat(tmp_.Join("work").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "never opened to every account";
}

TEST_F(ConfineTest, SocketGroupAndUseService) {
  const std::string sock = tmp_.Join("media.sock");
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // No end mark is copied; the zeroed structure supplies it, as long as the path is shorter than
  // sun_path, which is 108 bytes on Linux.
  std::memcpy(addr.sun_path, sock.data(), sock.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(chown(sock.c_str(), static_cast<uid_t>(-1), 990), getuid() == 0 ? 0 : -1);
  if (getuid() != 0) GTEST_SKIP() << "changing a socket's group needs root";

  // Nothing happens before Configure.
  EXPECT_TRUE(UseService(sock));
  EXPECT_FALSE(Service());

  detail::Publish(Config());
  // With 0666 every account may connect, so no single group stands for the service. SocketGroup
  // answers -1, as it does for a missing socket, and UseService fails without setting a service.
  chmod(sock.c_str(), 0666);
  EXPECT_EQ(SocketGroup(sock), -1);
  Status open_to_all = UseService(sock);
  EXPECT_TRUE(Is(open_to_all.error(), kErrServiceOpen));
  EXPECT_FALSE(Service());

  // Taking the rights of others away is enough: the same socket now yields 990, and UseService
  // puts both path and group into the published configuration.
  chmod(sock.c_str(), 0660);
  EXPECT_EQ(SocketGroup(sock), 990);
  EXPECT_TRUE(UseService(sock));
  EXPECT_TRUE(Service());
  EXPECT_EQ(Current()->service_gid, 990);
  EXPECT_EQ(Current()->service, sock);
  EXPECT_EQ(SocketGroup(tmp_.Join("none.sock")), -1);
  close(fd);
}

TEST(VideoDevicesTest, KeepsCodecsAndTheirMediaNodes) {
  testing::TempDir sys;
  // sysfs: video10 and media0 belong to a codec, video0 and media1 to a webcam.
  for (const char* d : {"devices/codec", "devices/cam", "class/video4linux/video10", "class/video4linux/video0",
                        "class/media/media0", "class/media/media1"}) {
    fs::create_directories(sys.Join(d));
  }
  // Nodes are matched through the device folder they point to. The nodes video10 and media0 share
  // the codec's folder, so media0 is kept along with video10, while media1 shares the webcam's and
  // is left out with video0.
  fs::create_directory_symlink(sys.Join("devices/codec"), sys.Join("class/video4linux/video10/device"));
  fs::create_directory_symlink(sys.Join("devices/codec"), sys.Join("class/media/media0/device"));
  fs::create_directory_symlink(sys.Join("devices/cam"), sys.Join("class/video4linux/video0/device"));
  fs::create_directory_symlink(sys.Join("devices/cam"), sys.Join("class/media/media1/device"));
  // Passing the check in as a function lets the test decide which node is a codec, with no real
  // device needed.
  auto m2m = [](const std::string& node) { return node == "/dev/video10"; };
  std::vector<std::string> kept =
      VideoDevices({"/dev/dri", "/dev/video0", "/dev/video10", "/dev/media0", "/dev/media1", "/dev/mali0"},
                   sys.path(), m2m);
  // The codec comes first although it was listed third; the others keep their order. The nodes dri
  // and mali0 have no entry in this sysfs tree and still stay.
  EXPECT_EQ(kept, (std::vector<std::string>{"/dev/video10", "/dev/dri", "/dev/media0", "/dev/mali0"}));
  EXPECT_FALSE(IsM2M("/nonexistent/video0"));
}

// Each step changes one property of the file beside the server and asks again. A failed condition
// gives back the server's own path, not an error. The same path must get different answers here,
// so an answer cannot be remembered by path alone.
TEST(EngineLauncherTest, OnlyASafeEngineOfTheSameBuild) {
  testing::TempDir dir;
  const std::string self = dir.Join("quillmere"), engine = dir.Join("quillmere-engine");
  std::ofstream(self) << "server";
  EXPECT_EQ(EngineLauncher(self), self) << "no engine program";
  // The engine from this build is copied in, so the build information it reports agrees with what
  // is linked into the test.
  fs::copy_file(QM_BINARY_DIR "/quillmere-engine", engine);
  fs::permissions(engine, fs::perms(0755));
  EXPECT_EQ(EngineLauncher(self), engine);
  fs::permissions(engine, fs::perms(0775));
  EXPECT_EQ(EngineLauncher(self), self) << "group-writable";
  fs::permissions(engine, fs::perms(0644));
  EXPECT_EQ(EngineLauncher(self), self) << "not executable";
  fs::permissions(engine, fs::perms(0755));
  if (getuid() == 0) {
    ASSERT_EQ(chown(engine.c_str(), 65534, 65534), 0);
    EXPECT_EQ(EngineLauncher(self), self) << "another owner";
    ASSERT_EQ(chown(engine.c_str(), 0, 0), 0);
  }
  fs::remove(engine);
  // A script can pass too, as long as its output is this build's compact JSON once trimmed: the
  // comparison is on the answer, not on the kind of file.
  std::ofstream(engine) << "#!/bin/sh\necho '  " << buildinfo::CompactJSON(buildinfo::Get()) << "'\n";
  fs::permissions(engine, fs::perms(0755));
  EXPECT_EQ(EngineLauncher(self), engine) << "surrounding white space is trimmed";
  fs::remove(engine);
  std::ofstream(engine) << "#!/bin/sh\nprintf '{\\n  \"version\": \"x\"\\n}\\n'\n";
  fs::permissions(engine, fs::perms(0755));
  EXPECT_EQ(EngineLauncher(self), self) << "another build's (indented) answer";
}

TEST(ConfigureTest, PublishesThisMachinesConfiguration) {
  testing::TempDir tmp;
  // This has to be set before Configure, which makes its scratch folder under TMPDIR.
  setenv("TMPDIR", tmp.path().c_str(), 1);
  ASSERT_TRUE(Configure(QM_BINARY_DIR "/quillmere"));
  std::shared_ptr<const ConfineConfig> cfg = Current();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->launcher, QM_BINARY_DIR "/quillmere-engine");
  EXPECT_TRUE(cfg->scratch.starts_with(tmp.Join("quillmere-media-"))) << cfg->scratch;
  struct stat st {};
  ASSERT_EQ(stat(cfg->scratch.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_FALSE(cfg->read_only.empty());
  EXPECT_EQ(cfg->read_only[0], "/usr");
  // Folders this machine does not have must have been left out of the list.
  for (const std::string& p : cfg->read_only) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(cfg->service.empty());
  // Configuration and environment outlive the test, so both are undone for those that run after
  // it.
  detail::Publish(nullptr);
  unsetenv("TMPDIR");
}

}  // namespace
}  // namespace quillmere::mediaexec
