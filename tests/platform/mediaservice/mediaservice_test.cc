// The media service served in this process, asked by the built launcher's media-run (and
// by raw connections where a test needs what no launcher sends).
#include "platform/mediaservice/mediaservice.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "testing/eventually.h"
#include "platform/mediaexec/service.h"
#include "testing/tempdir.h"

namespace quillmere::mediaservice {
namespace {

namespace fs = std::filesystem;
using mediaexec::Outcome;

// QM_BINARY_DIR has to expand to a string literal, because it is joined to the file name at
// compile time.
const std::string kEngine = QM_BINARY_DIR "/quillmere-engine";

// Reads with pread and an offset of its own. The client writes through the same open file, so a
// read or seek that moved the shared position would change where its next output lands. This lets
// a test poll the output of a running client. A read error ends the loop just as the end of the
// file does.
std::string Contents(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  for (off_t off = 0; (n = pread(fd, buf, sizeof buf, off)) > 0; off += n) s.append(buf, static_cast<size_t>(n));
  return s;
}

// The state letter of /proc/<pid>/stat ("" when gone).
std::string State(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold blanks or ')', so the last ')' is
  // the one that counts. In "12 (sleep) S 1" it is at index 9 and the state letter at 11.
  size_t p = all.rfind(')');
  return p == std::string::npos || p + 2 >= all.size() ? "" : all.substr(p + 2, 1);
}

// One media-run client, its output and errors in memory files.
struct Client {
  // Set by Run and emptied by Wait, so it holds a value just while there is a child still to be
  // reaped.
  std::optional<Process> proc;
  int out = memfd_create("out", MFD_CLOEXEC);
  int err = memfd_create("err", MFD_CLOEXEC);
  // A failed ASSERT leaves a test before its Wait. The client is then killed here and waited for,
  // so that neither a process nor a zombie outlives the test.
  ~Client() {
    if (proc) {
      (void)proc->Signal(SIGKILL);
      (void)proc->Wait();
    }
    close(out);
    close(err);
  }
  // Blocks until the client ends; Run must have started it. Emptying proc keeps the destructor
  // from signalling a pid that was already reaped. Death by a signal becomes 128 plus its number,
  // so SIGKILL (9) gives 137, and a wait that fails gives -1.
  int Wait() {
    Result<ExitStatus> st = proc->Wait();
    proc.reset();
    return st ? (st->signal != 0 ? 128 + st->signal : st->code) : -1;
  }
  std::string Out() const { return Contents(out); }
  std::string Err() const { return Contents(err); }
};

// SetUp prepares a script as engine and the options, a test may then change opts_, and
// StartService must run before Run or Send. Serve works on the thread served_ and leaves its
// status in result_, which belongs to that thread until TearDown has joined it.
class MediaServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(tmp_.path(), fs::perms(0755));  // reachable by the other account of a test
    fs::create_directories(tmp_.Join("bin"));
    fs::create_directories(tmp_.Join("work"));
    // The first argument picks what the script does. With exec the shell is replaced by sleep
    // under the same pid, so the number printed by "pid" stays the engine's and signals reach the
    // sleeper directly. "pwd" also copies descriptor 3 and so needs an extra file.
    const std::string engine = tmp_.Join("bin/engine");
    std::ofstream(engine) << "#!/bin/sh\n"
                             "case \"$1\" in\n"
                             "  pid) echo $$; exec sleep 60 ;;\n"
                             "  exit) exit \"$2\" ;;\n"
                             "  sleep) exec sleep 60 ;;\n"
                             "  pwd) pwd; cat <&3 ;;\n"
                             "esac\n";
    fs::permissions(engine, fs::perms(0755));
    // The run folder is not made here: Listen creates it, as ListenTest checks.
    socket_ = tmp_.Join("run/media.sock");
    // The one name the service knows; a request for another, such as ffmpeg, is refused.
    opts_.programs = {{"engine", engine}};
  }
  void TearDown() override {
    // A test that never started the service has no thread to join. Cancelling comes first so that
    // Serve can return, and joining comes before result_ is read because the thread writes it.
    if (served_.joinable()) {
      cancel_();
      served_.join();
      EXPECT_TRUE(result_) << result_.error().Message();
    }
  }
  void StartService() {
    // The socket is listening before the thread starts, so a client may connect as soon as this
    // method returns; the kernel queues it until it is accepted.
    Result<int> listener = Listen(socket_, -1);
    ASSERT_TRUE(listener) << listener.error().Message();
    auto [ctx, cancel] = WithCancel(Context());
    cancel_ = cancel;
    served_ = std::thread([this, ctx, fd = *listener] { result_ = Serve(ctx, fd, opts_); });
  }
  // Starts a client; prefix goes before the launcher (nice, setpriv).
  void Run(Client& c, const std::string& program, const std::vector<std::string>& args,
           const std::vector<std::string>& prefix = {}, std::vector<int> extra = {}) {
    Command cmd;
    cmd.args = prefix;
    cmd.args.insert(cmd.args.end(), {kEngine, "media-run", "--socket", socket_, "--program", program, "--"});
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    // With a prefix this is nice or setpriv, which replaces itself with the launcher in the same
    // process. The pid in c.proc is therefore the launcher's either way, and signals sent to it
    // arrive there.
    cmd.path = cmd.args[0];
    cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    cmd.dir = tmp_.Join("work");
    cmd.stdout_fd = c.out;
    cmd.stderr_fd = c.err;
    cmd.extra_files = std::move(extra);
    Result<Process> p = Start(cmd);
    ASSERT_TRUE(p) << p.error().Message();
    c.proc = *p;
  }
  // A raw connection that sent a request with the four usual descriptors and more.
  int Send(const mediaexec::Request& req, std::vector<int> more = {}, int folder = -1) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr was zeroed, so the copied path stays terminated as long as it is shorter than sun_path.
    std::memcpy(addr.sun_path, socket_.data(), socket_.size());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    int dir = folder >= 0 ? folder : open(tmp_.Join("work").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The folder is the fourth descriptor and extras start at the fifth. The request's extra
    // member has to agree with how many follow, which MalformedRequests puts to the test.
    std::vector<int> fds = {null, null, null, dir};
    fds.insert(fds.end(), more.begin(), more.end());
    EXPECT_TRUE(mediaexec::WriteMessage(fd, mediaexec::ToJSON(req), fds));
    // The message carries its own references to the open files, so the local descriptors can go at
    // once. A folder passed in by the test stays the test's to close.
    close(null);
    if (folder < 0) close(dir);
    return fd;
  }
  // Waits for the service's reply and accepts no descriptors with it. A frame that cannot be read
  // and JSON that is no outcome both give exit -1, which no test here expects.
  static Outcome Answer(int conn) {
    Result<mediaexec::Message> m = mediaexec::ReadMessage(conn, 0);
    if (!m) return {.exit = -1, .error = m.error().Message()};
    return mediaexec::OutcomeFromJSON(m->value).value_or(Outcome{.exit = -1});
  }

  testing::TempDir tmp_;
  std::string socket_;
  Options opts_;
  CancelFunc cancel_;
  std::thread served_;
  Status result_ = Ok();
};

TEST_F(MediaServiceTest, RunsAndEndsWithTheEnginesStatus) {
  StartService();
  {
    // The engine runs in the caller's folder, with its input as descriptor 3.
    std::ofstream(tmp_.Join("input.txt")) << "the input\n";
    int input = open(tmp_.Join("input.txt").c_str(), O_RDONLY | O_CLOEXEC);
    Client c;
    Run(c, "engine", {"pwd"}, {}, {input});
    // The client received its own copy when it was started, so closing this one does not end its
    // input.
    close(input);
    EXPECT_EQ(c.Wait(), 0) << c.Err();
    EXPECT_EQ(c.Out(), tmp_.Join("work") + "\nthe input\n");
  }
  {
    Client c;
    Run(c, "engine", {"exit", "3"});
    EXPECT_EQ(c.Wait(), 3) << c.Err();
  }
  {
    Client c;
    Run(c, "ffmpeg", {"-version"});
    EXPECT_EQ(c.Wait(), 1);
    EXPECT_EQ(c.Err(), "media service: unknown program or wrong files\n");
  }
}

TEST_F(MediaServiceTest, SignalsPriorityAndTheCallersEnd) {
  StartService();
  Client c;
  // nice adds 7 to the niceness it inherits, so the 7 expected below requires the test itself to
  // run at 0.
  Run(c, "engine", {"pid"}, {"/usr/bin/nice", "-n", "7"});
  pid_t engine = 0;
  // The newline shows that the whole number has been written; without waiting for it, stoi could
  // meet an empty text.
  ASSERT_TRUE(testing::Eventually([&] { return c.Out().find('\n') != std::string::npos; })) << c.Err();
  engine = std::stoi(c.Out());
  // The engine follows the caller's priority.
  EXPECT_TRUE(testing::Eventually([&] {
    errno = 0;
    return getpriority(PRIO_PROCESS, static_cast<id_t>(engine)) == 7;
  }));
  // Stopped and resumed through the caller.
  ASSERT_EQ(kill(c.proc->pid(), SIGTSTP), 0);
  // /proc shows T for a stopped process and S for one in interruptible sleep, which is where
  // "sleep 60" rests once it is resumed.
  EXPECT_TRUE(testing::Eventually([&] { return State(engine) == "T"; })) << State(engine);
  ASSERT_EQ(kill(c.proc->pid(), SIGCONT), 0);
  EXPECT_TRUE(testing::Eventually([&] { return State(engine) == "S"; })) << State(engine);
  // An engine killed by SIGKILL: the caller ends with 137.
  ASSERT_EQ(kill(engine, SIGKILL), 0);
  EXPECT_EQ(c.Wait(), 137);

  // A caller that goes away takes the engine with it.
  Client gone;
  Run(gone, "engine", {"pid"});
  ASSERT_TRUE(testing::Eventually([&] { return gone.Out().find('\n') != std::string::npos; })) << gone.Err();
  pid_t orphan = std::stoi(gone.Out());
  // SIGKILL cannot be caught, so the client has no chance to pass anything on: the service has to
  // notice by itself that its caller is gone.
  ASSERT_EQ(gone.proc->Signal(SIGKILL).has_value(), true);
  EXPECT_EQ(gone.Wait(), 128 + SIGKILL);
  // Signal 0 delivers nothing and just asks whether the pid exists. A zombie still counts as
  // existing, so this also waits until the engine has been reaped.
  EXPECT_TRUE(testing::Eventually([&] { return kill(orphan, 0) != 0; })) << "engine " << orphan << " still runs";
}

TEST_F(MediaServiceTest, TheThirtyThirdCallerIsToldAtOnce) {
  StartService();
  std::vector<int> conns;
  // The sleeping engines hold their places for up to 60 seconds, and the connections are kept open
  // because closing one gives its place back.
  for (int i = 0; i < kMaxRuns; ++i) conns.push_back(Send({.program = "engine", .args = {"sleep"}}));
  Client c;
  Run(c, "engine", {"exit", "0"});
  EXPECT_EQ(c.Wait(), 1);
  EXPECT_EQ(c.Err(), "media service: too many engines at once\n");
  // The callers go: their engines end, and places free up.
  for (int fd : conns) close(fd);
  // Places return when the service has noticed the closed connections, so fresh clients are tried
  // until one gets in.
  EXPECT_TRUE(testing::Eventually([&] {
    Client again;
    Run(again, "engine", {"exit", "0"});
    return again.Wait() == 0;
  }));
}

TEST_F(MediaServiceTest, MalformedRequests) {
  StartService();
  struct Case {
    const char* what;
    mediaexec::Request req;
    int more;         // descriptors beyond the four
    bool file_folder;  // a file in place of the folder
    std::string want;
  };
  const Case cases[] = {
      {"a fifth descriptor with extra 0", {.program = "engine", .args = {"exit", "0"}}, 1, false,
       "unknown program or wrong files"},
      {"extra 1 without a fifth descriptor", {.program = "engine", .extra = 1}, 0, false,
       "unknown program or wrong files"},
      {"the folder is a file", {.program = "engine", .args = {"exit", "0"}}, 0, true, "the folder is not one"},
  };
  for (const Case& c : cases) {
    std::vector<int> more;
    for (int i = 0; i < c.more; ++i) more.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    int file = c.file_folder ? open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
    int conn = Send(c.req, more, file);
    Outcome o = Answer(conn);
    EXPECT_EQ(o.exit, 1) << c.what;
    EXPECT_EQ(o.error, c.want) << c.what;
    close(conn);
    for (int fd : more) close(fd);
    if (file >= 0) close(file);
  }
  // Nine descriptors, and a payload that is not JSON: a bad request.
  for (int variant = 0; variant < 2; ++variant) {
    int conn = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_.data(), socket_.size());
    ASSERT_EQ(connect(conn, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A frame is a four-byte length, highest byte first, followed by the JSON. Both lengths, 2 and
    // 3, match their payloads, so the framing itself is in order. The sizes 6 and 7 are spelled
    // out because the literals begin with zero bytes.
    std::string frame = variant == 0 ? std::string("\0\0\0\2{}", 6) : std::string("\0\0\0\3{{{", 7);
    // One descriptor listed nine times: the receiver gets a separate duplicate for each entry,
    // while a single close is enough on this side.
    std::vector<int> nine(9, open("/dev/null", O_RDONLY | O_CLOEXEC));
    iovec iov{frame.data(), frame.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 9)] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // The second variant leaves msg_control null and sends no descriptors, so its payload alone
    // causes the refusal. The buffer and its length must be set before CMSG_FIRSTHDR, which looks
    // at both.
    if (variant == 0) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* h = CMSG_FIRSTHDR(&msg);
      h->cmsg_level = SOL_SOCKET;
      h->cmsg_type = SCM_RIGHTS;
      h->cmsg_len = CMSG_LEN(sizeof(int) * 9);
      std::memcpy(CMSG_DATA(h), nine.data(), sizeof(int) * 9);
    }
    ASSERT_EQ(sendmsg(conn, &msg, 0), static_cast<ssize_t>(frame.size()));
    close(nine[0]);
    EXPECT_EQ(Answer(conn).error, "bad request") << variant;
    close(conn);
  }
}

TEST_F(MediaServiceTest, ACallerOutsideTheAllowListIsRefused) {
  if (getuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  // Has to be set before StartService, as the service thread reads opts_.
  opts_.allow_uids = {0};
  StartService();
  fs::permissions(tmp_.Join("work"), fs::perms(0777));
  Client other;
  Run(other, "engine", {"exit", "0"}, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  EXPECT_EQ(other.Wait(), 1);
  EXPECT_EQ(other.Err(), "media service: not allowed\n");
  Client root;
  Run(root, "engine", {"exit", "0"});
  EXPECT_EQ(root.Wait(), 0) << root.Err();
}

TEST(WireTest, FramesAndTheirLimits) {
  struct Pair {
    int fd[2];
    Pair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd); }
    ~Pair() {
      close(fd[0]);
      close(fd[1]);
    }
  };
  int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  {
    // A message with descriptors comes through whole.
    Pair p;
    mediaexec::Request req{.program = "ffprobe", .args = {"-v"}};
    ASSERT_TRUE(mediaexec::WriteMessage(p.fd[0], mediaexec::ToJSON(req), {null, null}));
    // The second argument is the most descriptors a message may bring: two pass under 8 here,
    // while one is too many under 0 below.
    Result<mediaexec::Message> m = mediaexec::ReadMessage(p.fd[1], 8);
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->value.dump(), R"({"args":["-v"],"extra":0,"program":"ffprobe"})");
    ASSERT_EQ(m->fds.size(), 2u);
    // Received descriptors belong to the caller, who must close them. Close-on-exec keeps them out
    // of children started meanwhile.
    EXPECT_EQ(fcntl(m->fds[0], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    for (int fd : m->fds) close(fd);
  }
  {
    Pair p;
    ASSERT_TRUE(mediaexec::WriteMessage(p.fd[0], {{"signal", 2}}, {null}));
    EXPECT_EQ(mediaexec::ReadMessage(p.fd[1], 0).error().Message(), "media service: too many descriptors");
  }
  {
    Pair p;  // 300 000 bytes announced
    // 0x000493E0 is 300000. No payload follows, so the error shows that the length is judged
    // before the body is awaited.
    const char big[4] = {0x00, 0x04, static_cast<char>(0x93), static_cast<char>(0xE0)};
    ASSERT_EQ(write(p.fd[0], big, 4), 4);
    EXPECT_EQ(mediaexec::ReadMessage(p.fd[1], 8).error().Message(), "media service: message too large");
  }
  {
    Pair p;  // unknown members are ignored
    ASSERT_TRUE(mediaexec::WriteMessage(p.fd[0], {{"exit", 3}, {"signal", 9}, {"later", true}}));
    Result<mediaexec::Message> o = mediaexec::ReadMessage(p.fd[1], 0);
    ASSERT_TRUE(o) << o.error().Message();
    Result<Outcome> outcome = mediaexec::OutcomeFromJSON(o->value);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->exit, 3);
    EXPECT_EQ(outcome->signal, 9);
  }
  close(null);
}

TEST(LookupTest, UsersAndGroups) {
  // Digits are taken as ids as they stand and names are looked up; order and duplicates are kept,
  // so "0" and "root" give 0 twice.
  EXPECT_EQ(UIDsOf({"0", "root", "1234"}).value(), (std::vector<uid_t>{0, 0, 1234}));
  EXPECT_EQ(UIDsOf({"no-such-user-here"}).error().Message(), "user: unknown user no-such-user-here");
  EXPECT_EQ(GroupOf("root").value(), 0u);
  EXPECT_EQ(GroupOf("990").value(), 990u);
  EXPECT_EQ(GroupOf("no-such-group-here").error().Message(), "group: unknown group no-such-group-here");
}

TEST(ListenTest, SocketModesAndGroup) {
  testing::TempDir tmp;
  const std::string path = tmp.Join("deep/er/media.sock");
  Result<int> open_to_all = Listen(path, -1);
  ASSERT_TRUE(open_to_all) << open_to_all.error().Message();
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0666));
  EXPECT_EQ(fs::status(tmp.Join("deep/er")).permissions(), fs::perms(0755));
  // Closing the descriptor leaves the socket file behind, so the next Listen on this path finds it
  // occupied and must remove it before it can bind.
  close(*open_to_all);
  if (getuid() != 0) GTEST_SKIP() << "changing a socket's group needs root";
  Result<int> grouped = Listen(path, 990);  // the old socket is replaced
  ASSERT_TRUE(grouped) << grouped.error().Message();
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Connecting needs write permission on the socket file, so 0660 limits callers to the owner, the
  // group and root.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, 990u);
  close(*grouped);
}

}  // namespace
}  // namespace quillmere::mediaservice
